package quenlat.com.tabrek.junit;

import java.io.IOException;
import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.UUID;
import java.util.regex.Pattern;
import org.junit.jupiter.api.extension.BeforeEachCallback;
import org.junit.jupiter.api.extension.ExtensionConfigurationException;
import org.junit.jupiter.api.extension.ExtensionContext;
import org.junit.jupiter.api.extension.ParameterContext;
import org.junit.jupiter.api.extension.ParameterResolutionException;
import org.junit.jupiter.api.extension.ParameterResolver;
import quenlat.com.tabrek.local.LocalQueueException;
import quenlat.com.tabrek.local.LocalQueues;

/**
 * Makes the queues of {@link TestQueue} fields and parameters and deletes
 * them after their test. Registered by the annotation itself.
 *
 * <p>The queues are made in the test JVM's own store, the one the code under
 * test reaches through {@code MsmqJniReceiver}: the directory that the
 * environment variable {@code MQLOCAL_STORE} names. A JVM without it, or
 * whose {@code MQLOCAL_STORE} is the user's default store, is refused before
 * anything is made, so that a test run never touches the developer's own
 * queues. The variable is read by the native runtime from the process's
 * environment, which a running JVM cannot change: the build tool sets it for
 * the test JVM (Surefire's {@code environmentVariables}, Gradle's
 * {@code environment}).
 */
public final class TestQueueExtension implements BeforeEachCallback, ParameterResolver {

    private static final ExtensionContext.Namespace NAMESPACE = ExtensionContext.Namespace.create(TestQueueExtension.class);
    private static final Pattern NAME_START = Pattern.compile("[A-Za-z0-9_-]{1,60}");

    /** Creates the extension; JUnit does, for the annotation. */
    public TestQueueExtension() {
    }

    /** Sets every {@link TestQueue} field of the test's instances to a queue of its own. */
    @Override
    public void beforeEach(ExtensionContext context) throws IllegalAccessException {
        for (Object instance : context.getRequiredTestInstances().getAllInstances()) {
            for (Class<?> type = instance.getClass(); type != Object.class; type = type.getSuperclass()) {
                for (Field field : type.getDeclaredFields()) {
                    TestQueue annotation = field.getAnnotation(TestQueue.class);
                    if (annotation == null) {
                        continue;
                    }
                    String where = "field " + type.getName() + "." + field.getName();
                    if (Modifier.isStatic(field.getModifiers()) || field.getType() != String.class) {
                        throw new ExtensionConfigurationException("@TestQueue " + where
                                + ": the queue's format name goes into a String instance field (one queue per test)");
                    }
                    field.setAccessible(true);
                    field.set(instance, makeQueue(context, annotation));
                }
            }
        }
    }

    /** A String parameter annotated {@link TestQueue}. */
    @Override
    public boolean supportsParameter(ParameterContext parameter, ExtensionContext context) {
        return parameter.isAnnotated(TestQueue.class);
    }

    /** A queue of its own for the parameter. */
    @Override
    public Object resolveParameter(ParameterContext parameter, ExtensionContext context) {
        if (parameter.getParameter().getType() != String.class) {
            throw new ParameterResolutionException("@TestQueue parameter " + parameter.getParameter()
                    + " of " + parameter.getDeclaringExecutable() + ": the queue's format name is a String");
        }
        return makeQueue(context, parameter.findAnnotation(TestQueue.class).get());
    }

    /* Makes the queue and has the context delete it when it closes, after
     * the test whatever its outcome. */
    private static String makeQueue(ExtensionContext context, TestQueue annotation) {
        refuseTheDefaultStore();
        String start = annotation.value().isEmpty()
                ? context.getTestMethod().map(m -> m.getName()).orElse("test") : annotation.value();
        if (!NAME_START.matcher(start).matches()) {
            if (!annotation.value().isEmpty()) {
                throw new ExtensionConfigurationException("@TestQueue(\"" + start
                        + "\"): the name's start is 1 to 60 letters, digits, '-' or '_'");
            }
            start = "test";
        }
        String path = "private$\\" + start + "-" + UUID.randomUUID().toString().replace("-", "").substring(0, 16);
        LocalQueues queues = new LocalQueues();
        String formatName = queues.create(path);
        context.getStore(NAMESPACE).put(path, new CreatedQueue(queues, path));
        return formatName;
    }

    /** A queue made for a test, deleted when the test's context closes. */
    private static final class CreatedQueue implements ExtensionContext.Store.CloseableResource {
        private final LocalQueues queues;
        private final String path;

        CreatedQueue(LocalQueues queues, String path) {
            this.queues = queues;
            this.path = path;
        }

        /** Deletes the queue; one the test deleted itself is fine. */
        @Override
        public void close() {
            try {
                queues.delete(path);
            } catch (LocalQueueException e) {
                if (!"MQ_ERROR_QUEUE_NOT_FOUND".equals(e.status())) {
                    throw e;
                }
            }
        }
    }

    /* Refuses a JVM whose store is the user's own default one. */
    private static void refuseTheDefaultStore() {
        String store = System.getenv("MQLOCAL_STORE");
        Path own = defaultStore();
        String problem;
        if (store == null || store.isEmpty()) {
            problem = "MQLOCAL_STORE is not set, so this JVM's queues are your own, in "
                    + (own == null ? "${XDG_DATA_HOME:-$HOME/.local/share}/mqlocal" : own);
        } else if (own != null && sameFile(Paths.get(store), own)) {
            problem = "MQLOCAL_STORE=" + store + " is your own default store";
        } else {
            return;
        }
        throw new ExtensionConfigurationException("@TestQueue makes no queue here: " + problem
                + ". A test run never touches your own queues: give the test JVM a store directory of its own,"
                + " an absolute path, in its environment (the JVM cannot change its own), for instance\n"
                + "  Maven Surefire: <configuration><environmentVariables>"
                + "<MQLOCAL_STORE>${project.build.directory}/mqlocal-store</MQLOCAL_STORE>"
                + "</environmentVariables></configuration>\n"
                + "  Gradle: tasks.test { environment(\"MQLOCAL_STORE\","
                + " layout.buildDirectory.dir(\"mqlocal-store\").get().asFile.absolutePath) }\n"
                + "  by hand: MQLOCAL_STORE=$PWD/build/mqlocal-store");
    }

    /* The store the runtime uses when MQLOCAL_STORE is not set. */
    private static Path defaultStore() {
        String dataHome = System.getenv("XDG_DATA_HOME");
        if (dataHome != null && !dataHome.isEmpty()) {
            return Paths.get(dataHome, "mqlocal");
        }
        String home = System.getenv("HOME");
        return home == null || home.isEmpty() ? null : Paths.get(home, ".local", "share", "mqlocal");
    }

    /* The runtime resolves a relative store against the working directory, as Paths does. */
    private static boolean sameFile(Path a, Path b) {
        if (a.toAbsolutePath().normalize().equals(b.toAbsolutePath().normalize())) {
            return true;
        }
        try {
            return Files.exists(a) && Files.exists(b) && Files.isSameFile(a, b);
        } catch (IOException e) {
            return false;
        }
    }
}
