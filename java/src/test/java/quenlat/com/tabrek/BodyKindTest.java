package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Path;
import java.util.stream.Stream;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import quenlat.com.tabrek.junit.TestQueue;
import quenlat.com.tabrek.local.LocalQueues;

/**
 * How a received body becomes a string: UTF-16 when its first byte is not
 * zero and its second is, 8-bit text up to its first zero byte otherwise.
 * Bodies are sent byte for byte with mqlocal.
 */
class BodyKindTest {

    @TempDir
    Path scratch;

    @TestQueue
    String queue;

    static Stream<Arguments> bodies() {
        return Stream.of(
                // hex body, read as UTF-16, the string (null: whatever the JVM makes of invalid bytes)
                Arguments.of("", false, ""),
                Arguments.of("41", false, "A"),
                Arguments.of("00", false, ""),
                Arguments.of("00004100", false, ""),
                Arguments.of("0041", false, ""),
                Arguments.of("4142004344", false, "AB"),
                Arguments.of("c3a9e282ac", false, "é€"),
                Arguments.of("c080", false, "\u0000"),
                Arguments.of("eda0bdedb880", false, "😀"),
                Arguments.of("41414141", false, "AAAA"), // UTF-16 of U+4141 twice: second byte not zero
                Arguments.of("fffe48006900", false, null), // UTF-16 behind a byte-order mark; the JVM reads the bytes as it can
                Arguments.of("48006900", true, "Hi"),
                Arguments.of("4800690021", true, "Hi"),
                Arguments.of("480069000000", true, "Hi\u0000"),
                Arguments.of("4100", true, "A"),
                Arguments.of("41002020", true, "A\u2020"),
                Arguments.of("e900ac203dd800de", true, "é€😀"));
    }

    @ParameterizedTest(name = "body [{0}]")
    @MethodSource("bodies")
    void bodyIsReadByItsFirstTwoBytes(String hex, boolean utf16, String expected) {
        new LocalQueues().send(queue, LocalQueues.Message.of(Hex.bytes(hex)));

        Child child = Child.run(scratch, Child.recv1(queue));

        assertEquals(Trace.received(Trace.RECEIVE_NAMED, utf16), child.stdout);
        String received = child.result(0).string();
        if (expected != null) {
            assertEquals(Hex.units(expected), Hex.units(received));
        }
    }
}
