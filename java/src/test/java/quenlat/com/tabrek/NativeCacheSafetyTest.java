package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The jar's natives are loaded only as checked: the cache is reached through
 * nothing another user could change, no link in it is followed, and the file
 * loaded is the one whose checksum was read. Loads run in this JVM through
 * steps that record them instead of calling System.load.
 */
class NativeCacheSafetyTest {

    @TempDir
    Path store;

    /** Something done to the cache directory between extraction and the checks. */
    interface Between {
        void run(Path directory) throws IOException;
    }

    /** Something done when a library would be loaded, given the path handed to System.load. */
    interface AtLoad {
        void run(String path) throws IOException;
    }

    /** Steps that note the file each load was given, and never load anything. */
    private static final class Recording implements JarNatives.Steps {
        final List<Path> loaded = new ArrayList<>();
        final List<String> paths = new ArrayList<>();
        private final Between between;
        private final AtLoad atLoad;

        Recording(Between between, AtLoad atLoad) {
            this.between = between;
            this.atLoad = atLoad;
        }

        @Override
        public void extracted(Path directory) throws IOException {
            between.run(directory);
        }

        @Override
        public void load(String path) {
            try {
                paths.add(path);
                loaded.add(path.startsWith("/proc/self/fd/") ? Files.readSymbolicLink(Paths.get(path)) : Paths.get(path));
                atLoad.run(path);
            } catch (IOException e) {
                throw new java.io.UncheckedIOException(e);
            }
        }
    }

    private static Recording recording() {
        return new Recording(directory -> { }, path -> { });
    }

    private static byte[] resource(String name) throws IOException {
        return JarNativesTest.resource(name);
    }

    private static String sha256(byte[] bytes) throws Exception {
        StringBuilder hex = new StringBuilder();
        for (byte b : MessageDigest.getInstance("SHA-256").digest(bytes)) {
            hex.append(String.format("%02x", b));
        }
        return hex.toString();
    }

    /** Renames a file holding {@code bytes} over {@code file}, as another writer of the directory would. */
    private static void replace(Path file, byte[] bytes) throws IOException {
        Path fresh = Files.write(file.resolveSibling(file.getFileName() + ".fresh"), bytes);
        Files.move(fresh, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
    }

    private static byte[] otherBytes(byte[] bytes) {
        byte[] other = bytes.clone();
        other[other.length / 2] ^= 0x5a;
        return other;
    }

    @Test
    void aFileChangedBetweenExtractionAndLoadIsRefusedAndNeverLoaded() throws Exception {
        String[][] cases = {
                // the file changed, how, the files loaded before the refusal
                {"libmqrt.so", "other bytes", ""},
                {"libTAMBRO.so", "other bytes", "libmqrt.so"},
                {"libmqrt.so", "a link to a copy outside the cache", ""},
        };
        for (String[] c : cases) {
            Path cache = store.resolve("cache-" + c[0] + "-" + c[1].replace(' ', '-'));
            Path outside = Files.write(store.resolve("outside-" + c[0]), resource(c[0]));
            Recording steps = new Recording(directory -> {
                Path file = directory.resolve(c[0]);
                if (c[1].equals("other bytes")) {
                    replace(file, otherBytes(resource(c[0])));
                } else {
                    Files.delete(file);
                    Files.createSymbolicLink(file, outside);
                }
            }, path -> { });

            JarNatives.Failure failure = assertThrows(JarNatives.Failure.class, () -> JarNatives.load(cache, steps));

            Path file = JarNatives.safeCacheRoot(cache).resolve(onlyEntry(cache)).resolve(c[0]);
            String expected = c[1].equals("other bytes")
                    ? file + " changed after it was extracted (SHA-256 " + sha256(otherBytes(resource(c[0])))
                            + ", expected " + sha256(resource(c[0])) + ")"
                    : file + " was made a symbolic link after it was extracted; a link in the cache is never followed";
            List<Path> loadedBefore = new ArrayList<>();
            if (!c[2].isEmpty()) {
                loadedBefore.add(file.resolveSibling(c[2]));
            }
            assertAll(c[0] + ", " + c[1],
                    () -> assertEquals(expected, failure.getMessage()),
                    () -> assertEquals(loadedBefore, steps.loaded, "System.load ran for the changed file"));
        }
    }

    private static String onlyEntry(Path directory) throws IOException {
        try (Stream<Path> entries = Files.list(directory)) {
            Object[] all = entries.toArray();
            assertEquals(1, all.length, Arrays.toString(all));
            return ((Path) all[0]).getFileName().toString();
        }
    }

    @Test
    void theFileLoadedIsTheFileChecked() throws Exception {
        // Each library is renamed over the moment it is to be loaded: what
        // the loader's path reads must still be what was checked.
        List<String> readThroughTheLoadPath = new ArrayList<>();
        Recording steps = new Recording(directory -> { }, path -> {
            Path named = path.startsWith("/proc/self/fd/") ? Files.readSymbolicLink(Paths.get(path)) : Paths.get(path);
            replace(named, otherBytes(resource(named.getFileName().toString())));
            readThroughTheLoadPath.add(Arrays.equals(resource(named.getFileName().toString()),
                    Files.readAllBytes(Paths.get(path))) ? "as checked" : "changed");
        });

        JarNatives.load(store.resolve("cache"), steps);

        assertAll(
                () -> assertEquals(Arrays.asList("libmqrt.so", "libTAMBRO.so"),
                        steps.loaded.stream().map(p -> p.getFileName().toString()).collect(java.util.stream.Collectors.toList())),
                () -> assertTrue(steps.paths.stream().allMatch(p -> p.startsWith("/proc/self/fd/")), steps.paths.toString()),
                () -> assertEquals(Arrays.asList("as checked", "as checked"), readThroughTheLoadPath));
    }

    /** The inode of the file this process has mapped under {@code name}, from /proc/self/maps. */
    private static long mappedInode(Path name) throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
            String[] f = line.trim().split("\\s+", 6);
            if (f.length == 6 && (f[5].equals(name.toString()) || f[5].equals(name + " (deleted)"))) {
                return Long.parseLong(f[4]);
            }
        }
        throw new AssertionError(name + " is not mapped");
    }

    @Test
    void theJvmLoadsTheCheckedFileThoughItsNameIsReplacedFirst() throws Exception {
        // The runtime is loaded for real into this JVM; a file of other bytes
        // (one more at the end, so that it loads as well) takes its name first.
        long[] inodes = new long[3];
        JarNatives.Steps steps = new JarNatives.Steps() {
            @Override
            public void extracted(Path directory) {
            }

            @Override
            public void load(String path) {
                try {
                    Path named = path.startsWith("/proc/self/fd/") ? Files.readSymbolicLink(Paths.get(path)) : Paths.get(path);
                    if (!named.getFileName().toString().equals("libmqrt.so")) {
                        return;
                    }
                    inodes[0] = (Long) Files.getAttribute(named, "unix:ino");
                    replace(named, Arrays.copyOf(resource("libmqrt.so"), resource("libmqrt.so").length + 1));
                    inodes[1] = (Long) Files.getAttribute(named, "unix:ino");
                    System.load(path);
                    inodes[2] = mappedInode(named);
                } catch (IOException e) {
                    throw new java.io.UncheckedIOException(e);
                }
            }
        };

        JarNatives.load(store.resolve("cache"), steps);

        assertTrue(inodes[0] != inodes[1], "the name was not replaced");
        assertEquals(inodes[0], inodes[2], "the file mapped is not the file checked");
    }

    @Test
    void aCachedLinkIsReplacedNeverFollowed() throws Exception {
        Path cache = store.resolve("cache");
        JarNatives.load(cache, recording());
        Path file = JarNatives.safeCacheRoot(cache).resolve(onlyEntry(cache)).resolve("libmqrt.so");
        // A link to the right bytes: only not following it tells it apart.
        Path outside = Files.write(store.resolve("outside.so"), resource("libmqrt.so"));
        Files.delete(file);
        Files.createSymbolicLink(file, outside);

        Recording steps = recording();
        JarNatives.load(cache, steps);

        assertAll(
                () -> assertFalse(Files.isSymbolicLink(file), "the link was kept"),
                () -> assertArrayEquals(resource("libmqrt.so"), Files.readAllBytes(file)),
                () -> assertEquals(Arrays.asList(file, file.resolveSibling("libTAMBRO.so")), steps.loaded),
                () -> assertTrue(Files.isRegularFile(outside, LinkOption.NOFOLLOW_LINKS), "the link's target was touched"));
    }

    private static boolean isRoot() {
        return "root".equals(System.getProperty("user.name"));
    }

    /** Makes a case's directories under the test's own and names its cache directory. */
    interface Fixture {
        Path make(Path store) throws Exception;
    }

    private static void chmod(Path path, String mode) throws Exception {
        Process chmod = new ProcessBuilder("chmod", mode, path.toString()).inheritIO().start();
        assertEquals(0, chmod.waitFor(), "chmod " + mode + " " + path);
    }

    private static Path directory(Path path, String mode) throws Exception {
        Files.createDirectory(path);
        chmod(path, mode);
        return path;
    }

    /** Gives the file, or the link itself, to the user nobody. */
    private static Path nobodys(Path path) throws IOException {
        UserPrincipal nobody = path.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody");
        Files.getFileAttributeView(path, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS).setOwner(nobody);
        return path;
    }

    static Stream<Arguments> ways() {
        String me = System.getProperty("user.name");
        String neither = ", neither this user (" + me + ") nor root";
        return Stream.of(
                // the way to the cache, the directory it resolves to or the refusal, only for root
                Arguments.of("inside a sticky directory open to all",
                        (Fixture) s -> directory(s.resolve("sticky"), "1777").resolve("cache"),
                        "=sticky/cache", false),
                Arguments.of("inside a directory open to all, not sticky",
                        (Fixture) s -> directory(s.resolve("open"), "777").resolve("cache"),
                        "the cache directory @/open/cache is inside @/open, which others may write (mode rwxrwxrwx)"
                                + " and is not sticky", false),
                Arguments.of("through this user's relative link",
                        (Fixture) s -> {
                            directory(s.resolve("real"), "700");
                            return Files.createSymbolicLink(s.resolve("mine"), Paths.get("real")).resolve("cache");
                        },
                        "=real/cache", false),
                Arguments.of("through this user's link into a directory open to all",
                        (Fixture) s -> {
                            directory(s.resolve("open"), "777");
                            return Files.createSymbolicLink(s.resolve("mine"), s.resolve("open")).resolve("cache");
                        },
                        "the cache directory @/mine/cache is inside @/open, which others may write (mode rwxrwxrwx)"
                                + " and is not sticky", false),
                Arguments.of("through a loop of links",
                        (Fixture) s -> {
                            Files.createSymbolicLink(s.resolve("a"), Paths.get("b"));
                            Files.createSymbolicLink(s.resolve("b"), Paths.get("a"));
                            return s.resolve("a").resolve("cache");
                        },
                        "the cache directory @/a/cache is reached through more than 40 symbolic links", false),
                Arguments.of("inside another user's sticky directory",
                        (Fixture) s -> nobodys(directory(s.resolve("sticky"), "1777")).resolve("cache"),
                        "the cache directory @/sticky/cache is inside @/sticky, which belongs to nobody" + neither, true),
                Arguments.of("through another user's link in a sticky directory",
                        (Fixture) s -> {
                            directory(s.resolve("mine"), "700");
                            Path sticky = directory(s.resolve("sticky"), "1777");
                            return nobodys(Files.createSymbolicLink(sticky.resolve("link"), s.resolve("mine"))).resolve("cache");
                        },
                        "the cache directory @/sticky/link/cache is reached through @/sticky/link, a symbolic link that"
                                + " belongs to nobody" + neither, true),
                Arguments.of("being another user's link",
                        (Fixture) s -> {
                            directory(s.resolve("mine"), "700");
                            Path sticky = directory(s.resolve("sticky"), "1777");
                            return nobodys(Files.createSymbolicLink(sticky.resolve("link"), s.resolve("mine")));
                        },
                        "the cache directory @/sticky/link is reached through @/sticky/link, a symbolic link that"
                                + " belongs to nobody" + neither, true));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("ways")
    void theCacheIsReachedOnlyThroughWhatNoOtherUserCanChange(String way, Fixture fixture, String outcome,
                                                             boolean needsRoot) throws Exception {
        assumeTrue(!needsRoot || isRoot(), "only root can give a file to another user");
        Path cache = fixture.make(store);
        if (outcome.startsWith("=")) {
            assertEquals(store.resolve(outcome.substring(1)), JarNatives.safeCacheRoot(cache));
            assertEquals("rwx------", PosixFilePermissions.toString(
                    Files.getPosixFilePermissions(store.resolve(outcome.substring(1)))));
        } else {
            JarNatives.Failure failure = assertThrows(JarNatives.Failure.class, () -> JarNatives.safeCacheRoot(cache));
            assertEquals(outcome.replace("@", store.toString()), failure.getMessage());
            try (Stream<Path> made = Files.walk(store)) {
                assertFalse(made.anyMatch(p -> p.getFileName().toString().equals("cache")), "a cache directory was made");
            }
        }
    }
}
