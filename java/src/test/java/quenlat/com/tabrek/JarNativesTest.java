package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import quenlat.com.tabrek.junit.TestQueue;

/**
 * TAMBRO.jar's own copy of the library: chosen for the JVM's platform,
 * extracted into a safe per-user cache and loaded from there when
 * java.library.path has none.
 */
class JarNativesTest {

    private static final String RESOURCES = "quenlat/com/tabrek/native/linux-x86_64/";
    private static final List<String> LIBRARIES = Arrays.asList("libmqrt.so", "libTAMBRO.so");
    private static final Map<String, String> NO_ENVIRONMENT = Collections.emptyMap();

    @TempDir
    Path store;

    static Stream<Arguments> jvms() {
        return Stream.of(
                // os.name, os.arch, the platform folder (null: refused)
                Arguments.of("Windows 10", "x86", "windows-x86"),
                Arguments.of("Windows Server 2019", "amd64", "windows-x64"),
                Arguments.of("Linux", "amd64", "linux-x86_64"),
                Arguments.of("Linux", "x86_64", "linux-x86_64"),
                Arguments.of("Linux", "x86", null),
                Arguments.of("Linux", "aarch64", null),
                Arguments.of("Windows 11", "aarch64", null),
                Arguments.of("Mac OS X", "x86_64", null),
                Arguments.of("FreeBSD", "amd64", null));
    }

    @ParameterizedTest(name = "{0}, {1}")
    @MethodSource("jvms")
    void eachJvmGetsItsOwnPlatformsLibraries(String osName, String osArch, String platform) {
        assertEquals(platform, JarNatives.platformFor(osName, osArch));
    }

    /** The one directory that extraction made in the cache. */
    private static Path extractedDirectory(Path cache) throws IOException {
        try (Stream<Path> entries = Files.list(cache)) {
            List<Path> all = entries.collect(Collectors.toList());
            assertEquals(1, all.size(), "cache holds " + all);
            return all.get(0);
        }
    }

    /** The bytes of the jar's linux-x86_64 native {@code name}. */
    static byte[] resource(String name) throws IOException {
        try (InputStream in = JarNativesTest.class.getClassLoader().getResourceAsStream(RESOURCES + name)) {
            assertTrue(in != null, "the jar has no " + RESOURCES + name);
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            byte[] chunk = new byte[65536];
            for (int n; (n = in.read(chunk)) > 0; ) {
                bytes.write(chunk, 0, n);
            }
            return bytes.toByteArray();
        }
    }

    /** The extracted directory holds the jar's libraries byte for byte, and nothing else. */
    private static void assertHoldsTheJarsLibraries(Path directory) throws IOException {
        try (Stream<Path> entries = Files.list(directory)) {
            assertEquals(LIBRARIES.stream().sorted().collect(Collectors.toList()),
                    entries.map(p -> p.getFileName().toString()).sorted().collect(Collectors.toList()),
                    "files in " + directory);
        }
        for (String name : LIBRARIES) {
            assertArrayEquals(resource(name), Files.readAllBytes(directory.resolve(name)), name);
        }
    }

    private static String mode(Path path) throws IOException {
        return PosixFilePermissions.toString(Files.getPosixFilePermissions(path));
    }

    @Test
    void anEmptyLibraryPathSendsAndReceivesThroughTheJar(@TestQueue String queue) throws IOException {
        // The build's own libmqrt.so is on LD_LIBRARY_PATH: the library must
        // still bind to the one extracted beside it.
        Path buildRuntime = Paths.get(Build.mqlocal()).getParent().resolve("libmqrt.so");
        assertTrue(Files.isRegularFile(buildRuntime), buildRuntime.toString());

        Child child = Child.runWith(store, "", Collections.<String>emptyList(),
                Collections.singletonMap("LD_LIBRARY_PATH", buildRuntime.getParent().toString()),
                "load", "mapped libTAMBRO.so", "mapped libmqrt.so",
                Child.send("through the jar", queue), Child.recv4(queue, 1, 0, 5000));

        assertEquals("loaded", child.lines.get(0), child.lines.get(0));
        Path directory = extractedDirectory(Child.nativeCache(store));
        assertAll(
                () -> assertEquals("mapped " + ReceiverDriver.encode(directory.resolve("libTAMBRO.so").toString()),
                        child.lines.get(1)),
                () -> assertEquals("mapped " + ReceiverDriver.encode(directory.resolve("libmqrt.so").toString()),
                        child.lines.get(2)),
                () -> assertEquals("through the jar", child.result(4).string()),
                () -> assertEquals("rwx------", mode(Child.nativeCache(store))),
                () -> assertEquals("rwx------", mode(directory)),
                () -> assertHoldsTheJarsLibraries(directory));
    }

    @Test
    void jvmsStartingTogetherAllLoad() throws Exception {
        int jvms = 4;
        ExecutorService pool = Executors.newFixedThreadPool(jvms);
        try {
            for (int round = 0; round < 3; round++) {
                Path cache = store.resolve("cache-" + round);
                Path gate = Files.createDirectory(store.resolve("gate-" + round));
                List<Future<Child>> children = new ArrayList<>();
                for (int i = 0; i < jvms; i++) {
                    children.add(pool.submit(() -> Child.runWith(store, "",
                            Collections.singletonList("-Dtambro.native.cache=" + cache), NO_ENVIRONMENT,
                            "await " + gate, "load")));
                }
                // Each JVM is up and waiting before any of them starts extracting.
                long deadline = System.nanoTime() + 100_000_000_000L;
                while (countReady(gate) < jvms && System.nanoTime() < deadline) {
                    Thread.sleep(5);
                }
                assertEquals(jvms, countReady(gate), "JVMs ready");
                Files.createFile(gate.resolve("go"));
                for (Future<Child> child : children) {
                    assertEquals(Arrays.asList("went", "loaded"), child.get().lines);
                }
                assertHoldsTheJarsLibraries(extractedDirectory(cache));
            }
        } finally {
            pool.shutdownNow();
        }
    }

    private static long countReady(Path gate) throws IOException {
        try (Stream<Path> entries = Files.list(gate)) {
            return entries.filter(p -> p.getFileName().toString().startsWith("ready-")).count();
        }
    }

    @Test
    void aDamagedCachedLibraryIsReplaced() throws IOException {
        assertEquals("loaded", Child.runWithLibraryPath(store, "", "load").lines.get(0));
        Path directory = extractedDirectory(Child.nativeCache(store));

        for (String damage : new String[] {"truncated", "same size, other bytes", "removed"}) {
            Map<String, Object> damagedFiles = new java.util.HashMap<>();
            for (String name : LIBRARIES) {
                Path file = directory.resolve(name);
                byte[] bytes = Files.readAllBytes(file);
                if (damage.equals("truncated")) {
                    Files.write(file, Arrays.copyOf(bytes, bytes.length / 2));
                } else if (damage.equals("removed")) {
                    Files.delete(file);
                } else {
                    // A flipped byte in the code: the file still loads, so only the checksum tells.
                    bytes[bytes.length / 2] ^= 0x5a;
                    Files.write(file, bytes);
                }
                if (Files.exists(file)) {
                    damagedFiles.put(name, fileKey(file));
                }
            }

            Child child = Child.runWithLibraryPath(store, "", "load");

            assertEquals("loaded", child.lines.get(0), damage + ": " + child.lines.get(0));
            assertHoldsTheJarsLibraries(directory);
            // A fresh file renamed into place, never the old one rewritten: a
            // JVM that has the old one mapped must not see its bytes change.
            for (Map.Entry<String, Object> damaged : damagedFiles.entrySet()) {
                assertFalse(damaged.getValue().equals(fileKey(directory.resolve(damaged.getKey()))),
                        damage + ": " + damaged.getKey() + " was rewritten in place");
            }
        }
    }

    private static Object fileKey(Path file) throws IOException {
        Object key = Files.readAttributes(file, BasicFileAttributes.class).fileKey();
        assertTrue(key != null, "no file key for " + file);
        return key;
    }

    /** The message and the cause's message of a load step's error. */
    private static String[] loadError(String line) {
        String[] f = line.split(" ");
        assertEquals("error", f[0], "the library loaded");
        return new String[] {ReceiverDriver.decode(f[1]), ReceiverDriver.decode(f[2])};
    }

    private static boolean isRoot() {
        return "root".equals(System.getProperty("user.name"));
    }

    @Test
    void anUnsafeOrUnusableCacheDirectoryIsRefused() throws IOException {
        // The directory that extraction makes inside the cache, learnt from a clean run.
        Child.runWithLibraryPath(store, "", "load");
        String setDirectory = extractedDirectory(Child.nativeCache(store)).getFileName().toString();

        Path openToAll = Files.createDirectory(store.resolve("open"));
        Files.setPosixFilePermissions(openToAll, PosixFilePermissions.fromString("rwxrwxrwx"));

        Path openInside = Files.createDirectory(store.resolve("open-inside"),
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
        Files.setPosixFilePermissions(Files.createDirectory(openInside.resolve(setDirectory)),
                PosixFilePermissions.fromString("rwxrwx---"));

        Path foreign;
        String foreignOwner;
        if (isRoot()) {
            foreign = Files.createDirectory(store.resolve("foreign"));
            UserPrincipal nobody = foreign.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody");
            Files.setOwner(foreign, nobody);
            foreignOwner = "nobody";
        } else {
            foreign = Paths.get("/");
            foreignOwner = "root";
        }

        Path file = Files.createFile(store.resolve("a-file"));

        Object[][] cases = {
                // cache directory, what the message must say
                {openToAll, "the cache directory " + openToAll + " is writable by others (mode rwxrwxrwx)"},
                {openInside, "the cache directory " + openInside.resolve(setDirectory)
                        + " is writable by others (mode rwxrwx---)"},
                {foreign, "the cache directory " + foreign + " belongs to " + foreignOwner + ", not to this user"},
                {file.resolve("cache"), "cannot create the cache directory " + file.resolve("cache")},
        };
        for (Object[] c : cases) {
            Path cache = (Path) c[0];
            Child child = Child.runWith(store, "", Collections.singletonList("-Dtambro.native.cache=" + cache),
                    NO_ENVIRONMENT, "load");
            String message = loadError(child.lines.get(0))[0];
            assertAll(cache.toString(),
                    () -> assertTrue(message.contains("No directory of java.library.path holds"), message),
                    () -> assertTrue(message.contains("Loading the copy in the jar failed as well: " + c[1]), message),
                    () -> assertTrue(message.contains("(cache directory " + cache + ")"), message));
        }
        try (Stream<Path> left = Files.walk(openToAll)) {
            assertEquals(1, left.count(), "something was written into " + openToAll);
        }
        try (Stream<Path> left = Files.list(openInside.resolve(setDirectory))) {
            assertEquals(0, left.count(), "something was written into " + openInside.resolve(setDirectory));
        }
    }

    @Test
    void withExtractionOffTheErrorIsTheOldOne() throws IOException {
        Child child = Child.runWith(store, "", Collections.singletonList("-Dtambro.native.extract=false"),
                NO_ENVIRONMENT, "load");

        String[] error = loadError(child.lines.get(0));
        String fileName = System.mapLibraryName("TAMBRO");
        assertEquals(NativeLibrary.describeLoadFailure(fileName, System.getProperty("os.name"),
                System.getProperty("os.arch"), System.getProperty("sun.arch.data.model"), "",
                Collections.<String>emptyList(), error[1]), error[0]);
        assertFalse(Files.exists(Child.nativeCache(store)), "the cache was made");
    }

    @Test
    void aPlatformTheJarHasNoLibraryForIsToldWhichItHas() {
        Child child = Child.runWith(store, "", Collections.singletonList("-Dos.arch=aarch64"), NO_ENVIRONMENT, "load");

        String message = loadError(child.lines.get(0))[0];
        assertTrue(message.contains("the jar has no native library for os.name=" + System.getProperty("os.name")
                + ", os.arch=aarch64; it has them for linux-x86_64"), message);
    }

    @Test
    void aLibraryHeldByAnotherClassLoaderIsExplained() {
        String[][] routes = {
                // java.library.path, extraction
                {Build.libraryDirectory(), "false"},
                {"", "true"},
        };
        for (String[] route : routes) {
            Child child = Child.runWith(store, route[0],
                    Collections.singletonList("-Dtambro.native.extract=" + route[1]), NO_ENVIRONMENT,
                    "loaders " + Build.jar());

            assertEquals("loaded", child.lines.get(0), route[0] + ": " + child.lines.get(0));
            String[] error = loadError(child.lines.get(1));
            assertTrue(error[0].startsWith("Cannot load the native library TAMBRO in this class loader: another"
                    + " class loader of this JVM has loaded it already"), error[0]);
            assertFalse(error[0].contains("architecture"), error[0]);
            assertTrue(error[0].endsWith("The JVM said: " + error[1]), error[0]);
        }
    }

    /** The lines of {@code text} that start with {@code prefix}. */
    private static List<String> linesStartingWith(String text, String prefix) {
        return Arrays.stream(text.split("\\R")).filter(l -> l.startsWith(prefix)).collect(Collectors.toList());
    }

    /** Each expected line starts a line of {@code lines}, in this order. */
    private static void assertStartInOrder(List<String> lines, String... expected) {
        int at = 0;
        for (String prefix : expected) {
            while (at < lines.size() && !lines.get(at).startsWith(prefix)) {
                at++;
            }
            assertTrue(at < lines.size(), "no line starting \"" + prefix + "\" in order in:\n" + String.join("\n", lines));
            at++;
        }
    }

    @Test
    void aLibraryOnThePathThatDoesNotLoadIsReportedBeforeTheJarsCopyIsUsed() throws IOException {
        Path directory = Files.createDirectory(store.resolve("lib"));
        Path bogus = Files.write(directory.resolve(System.mapLibraryName("TAMBRO")), new byte[] {'n', 'o'});

        Child child = Child.runWithLibraryPath(store, directory.toString(), "load", "mapped libTAMBRO.so");

        assertEquals("loaded", child.lines.get(0), child.lines.get(0));
        List<String> told = linesStartingWith(child.stderr, "TAMBRO");
        assertEquals(1, told.size(), child.stderr);
        assertAll(
                () -> assertTrue(told.get(0).startsWith("TAMBRO: " + bogus + " on java.library.path does not load, so"
                        + " the copy in TAMBRO.jar is used instead (-Dtambro.native.extract=false makes this an error)."
                        + " The JVM said: "), told.get(0)),
                () -> assertTrue(told.get(0).substring(told.get(0).indexOf("The JVM said")).contains(bogus.toString()),
                        told.get(0)),
                () -> assertTrue(ReceiverDriver.decode(child.lines.get(1).substring("mapped ".length()))
                        .startsWith(Child.nativeCache(store).toString()), child.lines.get(1)));

        String withDebug = Child.runWith(store, directory.toString(),
                Collections.singletonList("-Dtambro.native.debug=true"), NO_ENVIRONMENT, "load").stderr;
        assertStartInOrder(linesStartingWith(withDebug, "TAMBRO"),
                "TAMBRO loader: looking for libTAMBRO.so on java.library.path=" + directory + ": found " + bogus,
                "TAMBRO: " + bogus + " on java.library.path does not load",
                "TAMBRO loader: cache directory ");
    }

    @Test
    void withDebugTheLoaderTellsEachStepAndWhyItRefusedACopy() throws IOException {
        Child.runWithLibraryPath(store, "", "load");
        Path cache = Child.nativeCache(store);
        Path directory = extractedDirectory(cache);
        Path runtime = directory.resolve("libmqrt.so");
        Files.write(runtime, "damaged".getBytes(java.nio.charset.StandardCharsets.US_ASCII));
        List<String> debug = Collections.singletonList("-Dtambro.native.debug=true");

        Child child = Child.runWith(store, "", debug, NO_ENVIRONMENT, "load");

        assertEquals("loaded", child.lines.get(0), child.lines.get(0));
        assertStartInOrder(linesStartingWith(child.stderr, "TAMBRO"),
                "TAMBRO loader: looking for libTAMBRO.so on java.library.path=(empty): not there",
                "TAMBRO loader: cache directory " + cache,
                "TAMBRO loader: replacing " + runtime + ": SHA-256 ",
                "TAMBRO loader: extracted " + runtime,
                "TAMBRO loader: kept " + directory.resolve("libTAMBRO.so") + ", which matches its checksum",
                "TAMBRO loader: checked " + runtime + "; System.load(/proc/self/fd/",
                "TAMBRO loader: checked " + directory.resolve("libTAMBRO.so") + "; System.load(/proc/self/fd/",
                "TAMBRO loader: loaded " + directory.resolve("libTAMBRO.so"));

        Path openToAll = Files.createDirectory(store.resolve("open"));
        Files.setPosixFilePermissions(openToAll, PosixFilePermissions.fromString("rwxrwxrwx"));
        List<String> options = Arrays.asList("-Dtambro.native.debug=true", "-Dtambro.native.cache=" + openToAll);
        String refused = Child.runWith(store, "", options, NO_ENVIRONMENT, "load").stderr;
        assertStartInOrder(linesStartingWith(refused, "TAMBRO"),
                "TAMBRO loader: cache directory " + openToAll,
                "TAMBRO loader: the jar's copy failed: the cache directory " + openToAll
                        + " is writable by others (mode rwxrwxrwx)");

        assertEquals(Collections.emptyList(), linesStartingWith(Child.runWithLibraryPath(store, "", "load").stderr, "TAMBRO"),
                "without the property the loader is silent");
    }

    @Test
    void theDefaultCacheIsUnderUserHomeNotHomeUnlessXdgCacheHomeNamesOne() throws IOException {
        Path home = Files.createDirectory(store.resolve("user-home"));
        Path xdg = store.resolve("xdg");
        String[][] cases = {
                // XDG_CACHE_HOME, the cache directory
                {"", home.resolve(".cache").resolve("tambro").toString()},
                {"relative/ignored", home.resolve(".cache").resolve("tambro").toString()},
                {xdg.toString(), xdg.resolve("tambro").toString()},
        };
        for (String[] c : cases) {
            Map<String, String> environment = new java.util.HashMap<>();
            environment.put("HOME", store.resolve("not-user-home").toString());
            environment.put("XDG_CACHE_HOME", c[0]);
            // An empty cache property is no cache property: the default applies.
            Child child = Child.runWith(store, "", Arrays.asList("-Dtambro.native.cache=", "-Duser.home=" + home),
                    environment, "load", "mapped libTAMBRO.so");

            assertEquals("loaded", child.lines.get(0), c[0] + ": " + child.lines.get(0));
            String mapped = ReceiverDriver.decode(child.lines.get(1).substring("mapped ".length()));
            assertEquals(c[1], Paths.get(mapped).getParent().getParent().toString(), c[0]);
        }
        assertFalse(Files.exists(store.resolve("not-user-home")), "$HOME was used");
    }

    @Test
    void theJarIsTheModuleQuenlatComTabrek() {
        Child.Output described = Child.Output.of(new ProcessBuilder(Build.javaExecutable(),
                "--module-path", Build.jar(), "--describe-module", "quenlat.com.tabrek"));
        assertEquals(0, described.exitCode, described.stderr);
        String first = described.stdout.split("\\R")[0];
        assertTrue(first.startsWith("quenlat.com.tabrek file:") && first.endsWith(" automatic"), described.stdout);

        // As a module its natives are still reached: its main class extracts and runs mqlocal.
        ProcessBuilder asModule = new ProcessBuilder(Build.javaExecutable(),
                "-Dtambro.native.cache=" + Child.nativeCache(store),
                "--module-path", Build.jar(), "--module", "quenlat.com.tabrek", "list");
        asModule.environment().put("MQLOCAL_STORE", store.resolve("queues").toString());
        Child.Output listed = Child.Output.of(asModule);
        assertEquals(0, listed.exitCode, listed.stderr);
        assertTrue(listed.stdout.startsWith("QUEUE"), listed.stdout);
    }

    @Test
    void everyClassInTheJarIsForJava8() throws IOException {
        int classes = 0;
        try (ZipFile jar = new ZipFile(Build.jar())) {
            for (ZipEntry entry : Collections.list(jar.entries())) {
                if (!entry.getName().endsWith(".class")) {
                    continue;
                }
                classes++;
                try (DataInputStream in = new DataInputStream(jar.getInputStream(entry))) {
                    assertEquals(0xCAFEBABE, in.readInt(), entry.getName());
                    in.readUnsignedShort();
                    assertEquals(52, in.readUnsignedShort(), entry.getName() + ": class file major version");
                }
            }
        }
        assertTrue(classes > 0, "no class in " + Build.jar());
    }
}
