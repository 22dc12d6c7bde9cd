package quenlat.com.tabrek.junit;

import java.lang.annotation.Documented;
import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;
import org.junit.jupiter.api.extension.ExtendWith;

/**
 * A fresh private queue of the local store for one test, given as its
 * format name to a {@code String} field or parameter:
 *
 * <pre>{@code
 * class OrdersTest {
 *     @TestQueue
 *     String orders;            // DIRECT=OS:.\private$\sendsTheOrder-1f0c...
 *
 *     @Test
 *     void sendsTheOrder(@TestQueue String replies) { ... }
 * }
 * }</pre>
 *
 * <p>Each annotated field and parameter gets a queue of its own, made empty
 * before the test and deleted after it whatever its outcome; a field is set
 * before the class's {@code @BeforeEach} methods run. The queue lives in the
 * store of the test JVM, which must be one of its own: see
 * {@link TestQueueExtension}.
 */
@Documented
@Retention(RetentionPolicy.RUNTIME)
@Target({ElementType.FIELD, ElementType.PARAMETER})
@ExtendWith(TestQueueExtension.class)
public @interface TestQueue {

    /**
     * The start of the queue's name, before a random part that keeps it
     * apart from every other; empty for the test method's name.
     *
     * @return letters, digits, '-' or '_'
     */
    String value() default "";
}
