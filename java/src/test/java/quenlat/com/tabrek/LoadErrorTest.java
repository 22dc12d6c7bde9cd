package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Collections;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The UnsatisfiedLinkError of a failed load says what was looked for, where, and for which JVM. */
class LoadErrorTest {

    @TempDir
    Path store;

    /** The load error's message and cause, with the copy in the jar left out of it. */
    private String[] loadError(String libraryPath) {
        Child child = Child.runWith(store, libraryPath, Collections.singletonList("-Dtambro.native.extract=false"),
                Collections.<String, String>emptyMap(), "load");
        assertEquals("", child.stdout);
        String[] f = child.lines.get(0).split(" ");
        assertEquals("error", f[0], "the library loaded from " + libraryPath);
        return new String[] {ReceiverDriver.decode(f[1]), ReceiverDriver.decode(f[2])};
    }

    @Test
    void theLibraryLoadsFromTheBuildDirectory() {
        String outcome = Child.run(store, "load").lines.get(0);
        assertEquals("loaded", outcome, outcome.startsWith("error ")
                ? ReceiverDriver.decode(outcome.split(" ")[1]) : outcome);
    }

    @Test
    void aLibraryNotOnThePathIsExplained() throws IOException {
        Path emptyDirectory = Files.createDirectory(store.resolve("lib"));
        for (String libraryPath : new String[] {"", emptyDirectory.toString()}) {
            String[] error = loadError(libraryPath);
            String message = error[0];
            String cause = error[1];
            assertAll(libraryPath,
                    () -> assertTrue(message.contains("looked for " + System.mapLibraryName("TAMBRO")), message),
                    () -> assertTrue(message.contains("java.library.path="
                            + (libraryPath.isEmpty() ? "(empty)" : libraryPath)), message),
                    () -> assertTrue(message.contains("No directory of java.library.path holds"), message),
                    () -> assertTrue(message.contains("os.arch=" + System.getProperty("os.arch")), message),
                    () -> assertTrue(message.contains("data model " + System.getProperty("sun.arch.data.model") + "-bit"), message),
                    () -> assertTrue(cause != null && !cause.isEmpty() && message.endsWith("The JVM said: " + cause), message));
        }
    }

    @Test
    void aLibraryThatIsFoundButRefusedIsExplained() throws IOException {
        // Every directory of the path is searched: the file may be in the last one.
        Path[] directories = new Path[3];
        for (int i = 0; i < directories.length; i++) {
            directories[i] = Files.createDirectory(store.resolve("lib" + i));
        }
        for (Path holder : new Path[] {directories[0], directories[2]}) {
            Path bogus = holder.resolve(System.mapLibraryName("TAMBRO"));
            Files.write(bogus, "not a shared object".getBytes(java.nio.charset.StandardCharsets.US_ASCII));
            String libraryPath = holder == directories[0] ? holder.toString()
                    : directories[0] + File.pathSeparator + directories[1] + File.pathSeparator + directories[2];

            String[] error = loadError(libraryPath);

            assertTrue(error[0].contains("Found " + bogus + ", but the JVM could not load it"), error[0]);
            assertTrue(error[0].endsWith("The JVM said: " + error[1]), error[0]);
            Files.delete(bogus);
        }
    }

    static Stream<Arguments> windowsJvms() {
        return Stream.of(
                // os.arch, sun.arch.data.model, the DLL it needs (null: none is built)
                Arguments.of("x86", "32", "dist/windows-x86/TAMBRO.dll"),
                Arguments.of("x86", "", "dist/windows-x86/TAMBRO.dll"),
                Arguments.of("amd64", "64", "dist/windows-x64/TAMBRO.dll"),
                Arguments.of("aarch64", "64", null));
    }

    @ParameterizedTest(name = "{0}, {1}")
    @MethodSource("windowsJvms")
    void onWindowsTheMessageNamesTheDllThisJvmNeeds(String arch, String dataModel, String dll) {
        String message = NativeLibrary.describeLoadFailure("TAMBRO.dll", "Windows 10", arch, dataModel,
                "C:\\app\\lib", Collections.singletonList("C:\\app\\lib\\TAMBRO.dll"),
                "C:\\app\\lib\\TAMBRO.dll: Can't load IA 32-bit .dll on a AMD 64-bit platform");
        if (dll == null) {
            assertTrue(message.contains("No TAMBRO.dll is built for " + arch), message);
            assertFalse(message.contains("dist/windows-"), message);
        } else {
            assertTrue(message.contains("This JVM needs " + dll), message);
        }
        String bits = arch.equals("x86") ? "32" : "64";
        assertTrue(message.contains("os.arch=" + arch + ", data model " + bits + "-bit"), message);
        assertTrue(message.contains("Found C:\\app\\lib\\TAMBRO.dll, but the JVM could not load it"), message);
    }

    @Test
    void elsewhereTheMessageNamesNoWindowsDll() {
        String message = NativeLibrary.describeLoadFailure("libTAMBRO.so", "Linux", "amd64", "64",
                "/opt/lib", Collections.emptyList(), "no TAMBRO in java.library.path: /opt/lib");
        assertFalse(message.contains(".dll"), message);
    }
}
