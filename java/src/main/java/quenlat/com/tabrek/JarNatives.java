package quenlat.com.tabrek;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Set;

/**
 * The native libraries that TAMBRO.jar carries, one folder per platform, and
 * their extraction into a per-user cache from which they are loaded.
 *
 * <p>A platform's folder holds its libraries and {@code natives.list}, which
 * names each library with its SHA-256 in {@code sha256sum} form, in the order
 * they are loaded: on Linux {@code libmqrt.so} before {@code libTAMBRO.so},
 * so that the library binds to the runtime extracted beside it whatever
 * {@code LD_LIBRARY_PATH} says.
 *
 * <p>A platform's libraries go into a directory of the cache named by the
 * checksum of its list, so a jar of another build never meets them. Every
 * directory is created 0700 and refused unless it is the user's own and
 * writable by nobody else; every file is written under a temporary name and
 * renamed into place, and is checked against its checksum before each load,
 * so that JVMs extracting at once, or a file damaged since, are harmless.
 */
final class JarNatives {

    /** Where the platform folders are, relative to this class. */
    static final String RESOURCE_FOLDER = "native/";
    static final String INDEX_NAME = "natives.list";
    /** Every platform this class can choose, in the order an error names them. */
    static final List<String> PLATFORMS = Collections.unmodifiableList(
            Arrays.asList("linux-x86_64", "windows-x86", "windows-x64"));

    private static final String RESOURCE_PREFIX =
            JarNatives.class.getPackage().getName().replace('.', '/') + "/" + RESOURCE_FOLDER;

    private JarNatives() {
    }

    /** Why extracting or loading from the jar failed, in words for the user. */
    static final class Failure extends Exception {
        private static final long serialVersionUID = 1L;
        /** The JVM's refusal of a file, when that is what failed. */
        final UnsatisfiedLinkError loadError;

        Failure(String message, Throwable cause) {
            super(message, cause);
            this.loadError = cause instanceof UnsatisfiedLinkError ? (UnsatisfiedLinkError) cause : null;
        }
    }

    /**
     * The platform folder for a JVM of this os.name and os.arch, or null when
     * no build is made for it.
     */
    static String platformFor(String osName, String osArch) {
        String bits = NativeLibrary.dataModelOf(osArch);
        if (osName.startsWith("Windows")) {
            return bits.isEmpty() ? null : "32".equals(bits) ? "windows-x86" : "windows-x64";
        }
        if (osName.equals("Linux") && "64".equals(bits)) {
            return "linux-x86_64";
        }
        return null;
    }

    /** The platforms whose libraries this class's jar holds. */
    static List<String> platformsInJar() {
        List<String> present = new ArrayList<>();
        for (String platform : PLATFORMS) {
            if (JarNatives.class.getResource(RESOURCE_FOLDER + platform + "/" + INDEX_NAME) != null) {
                present.add(platform);
            }
        }
        return present;
    }

    /**
     * The cache directory: the {@code tambro.native.cache} property when set;
     * else on Windows {@code %LOCALAPPDATA%\TAMBRO\native}, elsewhere
     * {@code $XDG_CACHE_HOME/tambro} or {@code ~/.cache/tambro}.
     */
    static Path cacheRoot() {
        String named = System.getProperty(NativeLibrary.CACHE_PROPERTY, "");
        if (!named.isEmpty()) {
            return Paths.get(named).toAbsolutePath();
        }
        String home = System.getProperty("user.home", "");
        if (System.getProperty("os.name", "").startsWith("Windows")) {
            String local = System.getenv("LOCALAPPDATA");
            Path base = local != null && !local.isEmpty() ? Paths.get(local) : Paths.get(home, "AppData", "Local");
            return base.resolve("TAMBRO").resolve("native").toAbsolutePath();
        }
        String xdg = System.getenv("XDG_CACHE_HOME");
        Path base = xdg != null && xdg.startsWith("/") ? Paths.get(xdg) : Paths.get(home, ".cache");
        return base.resolve("tambro").toAbsolutePath();
    }

    /**
     * Extracts the libraries of this JVM's platform into the cache, checks
     * each against its checksum and loads them in their list's order with
     * System.load. Returns the path of the TAMBRO library that was loaded.
     */
    static String load() throws Failure {
        String osName = System.getProperty("os.name", "");
        String osArch = System.getProperty("os.arch", "");
        String platform = platformFor(osName, osArch);
        List<String> inJar = platformsInJar();
        if (platform == null || !inJar.contains(platform)) {
            throw new Failure(describeMissingPlatform(osName, osArch, platform, inJar), null);
        }
        String folder = RESOURCE_PREFIX + platform + "/";
        byte[] index = readResource(folder + INDEX_NAME);
        List<String[]> entries = parseIndex(index, folder);
        Path root = cacheRoot();
        Path directory = root.resolve(platform + "-" + hex(sha256(index)).substring(0, 32));
        secureDirectory(root, true);
        secureDirectory(directory, false);

        List<Path> files = new ArrayList<>();
        for (String[] entry : entries) {
            files.add(extract(folder + entry[1], entry[0], directory.resolve(entry[1])));
        }
        String loaded = null;
        for (int i = 0; i < files.size(); i++) {
            Path file = files.get(i);
            String actual = fileChecksum(file);
            if (!actual.equals(entries.get(i)[0])) {
                throw new Failure(file + " changed after it was extracted (SHA-256 " + actual
                        + ", expected " + entries.get(i)[0] + ")", null);
            }
            try {
                System.load(file.toString());
            } catch (UnsatisfiedLinkError e) {
                throw new Failure("System.load(" + file + ") failed: " + e.getMessage(), e);
            }
            loaded = file.toString();
        }
        return loaded;
    }

    /** The message for a JVM whose platform the jar has no libraries for. */
    static String describeMissingPlatform(String osName, String osArch, String platform, List<String> inJar) {
        StringBuilder message = new StringBuilder("the jar has no native library for os.name=")
                .append(osName).append(", os.arch=").append(osArch);
        if (platform != null) {
            message.append(" (").append(platform).append(")");
        }
        message.append("; ");
        if (inJar.isEmpty()) {
            message.append("it holds no native libraries at all (a jar of the classes only)");
        } else {
            message.append("it has them for ").append(String.join(", ", inJar));
        }
        return message.toString();
    }

    /**
     * Creates the directory 0700 when absent and refuses it unless it is a
     * directory owned by this user and writable by no one else. The cache
     * root's missing parents are created as well.
     */
    private static void secureDirectory(Path directory, boolean withParents) throws Failure {
        boolean posix = directory.getFileSystem().supportedFileAttributeViews().contains("posix");
        try {
            if (!Files.isDirectory(directory)) {
                FileAttribute<?>[] attributes = posix
                        ? new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"))}
                        : new FileAttribute<?>[0];
                if (withParents) {
                    Files.createDirectories(directory, attributes);
                } else {
                    try {
                        Files.createDirectory(directory, attributes);
                    } catch (FileAlreadyExistsException raced) {
                        // Another JVM made it first; it is checked below like any other.
                    }
                }
            }
        } catch (IOException e) {
            throw new Failure("cannot create the cache directory " + directory + ": " + describe(e), e);
        }
        if (!Files.isDirectory(directory)) {
            throw new Failure("the cache directory " + directory + " is not a directory", null);
        }
        try {
            UserPrincipal owner = Files.getOwner(directory);
            String user = System.getProperty("user.name", "");
            UserPrincipal me = directory.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName(user);
            if (!owner.equals(me)) {
                throw new Failure("the cache directory " + directory + " belongs to " + owner.getName()
                        + ", not to this user (" + user + ")", null);
            }
            if (posix) {
                Set<PosixFilePermission> mode = Files.getPosixFilePermissions(directory);
                if (mode.contains(PosixFilePermission.GROUP_WRITE) || mode.contains(PosixFilePermission.OTHERS_WRITE)) {
                    throw new Failure("the cache directory " + directory + " is writable by others (mode "
                            + PosixFilePermissions.toString(mode) + ")", null);
                }
            }
        } catch (IOException e) {
            throw new Failure("cannot check the cache directory " + directory + ": " + describe(e), e);
        }
    }

    /**
     * Makes {@code target} hold the resource, whose SHA-256 is {@code expected}:
     * a file already there with that checksum is kept, anything else is
     * replaced by a fresh copy renamed into place.
     */
    private static Path extract(String resource, String expected, Path target) throws Failure {
        if (Files.isRegularFile(target) && expected.equals(fileChecksumOrNull(target))) {
            return target;
        }
        Path temporary = null;
        try {
            temporary = Files.createTempFile(target.getParent(), "." + target.getFileName() + ".", ".part");
            MessageDigest digest = newDigest();
            try (InputStream in = open(resource); OutputStream out = Files.newOutputStream(temporary)) {
                byte[] chunk = new byte[65536];
                for (int n; (n = in.read(chunk)) > 0; ) {
                    digest.update(chunk, 0, n);
                    out.write(chunk, 0, n);
                }
            }
            String copied = hex(digest.digest());
            if (!copied.equals(expected)) {
                throw new Failure("the jar's " + resource + " does not match its checksum (SHA-256 " + copied
                        + ", expected " + expected + "): the jar is damaged", null);
            }
            try {
                Files.move(temporary, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
            } catch (AtomicMoveNotSupportedException e) {
                Files.move(temporary, target, StandardCopyOption.REPLACE_EXISTING);
            } catch (IOException e) {
                // On Windows a file another JVM has loaded cannot be replaced;
                // it is good when it holds what this JVM would have put there.
                if (!expected.equals(fileChecksumOrNull(target))) {
                    throw e;
                }
            }
            return target;
        } catch (IOException e) {
            throw new Failure("cannot extract " + resource + " to " + target + ": " + describe(e), e);
        } finally {
            if (temporary != null) {
                try {
                    Files.deleteIfExists(temporary);
                } catch (IOException ignored) {
                    // A leftover temporary file is never loaded; the next extraction makes its own.
                }
            }
        }
    }

    /** The entries of a platform's list: {sha256, file name} each, in load order. */
    private static List<String[]> parseIndex(byte[] index, String folder) throws Failure {
        List<String[]> entries = new ArrayList<>();
        try (BufferedReader lines = new BufferedReader(new InputStreamReader(
                new java.io.ByteArrayInputStream(index), StandardCharsets.UTF_8))) {
            for (String line; (line = lines.readLine()) != null; ) {
                if (line.trim().isEmpty()) {
                    continue;
                }
                String[] fields = line.trim().split("\\s+\\*?", 2);
                if (fields.length != 2 || !fields[0].matches("[0-9a-f]{64}") || fields[1].contains("/")
                        || fields[1].contains(File.separator) || fields[1].startsWith(".")) {
                    throw new Failure("the jar's " + folder + INDEX_NAME + " has a malformed line: " + line, null);
                }
                entries.add(fields);
            }
        } catch (IOException e) {
            throw new Failure("cannot read the jar's " + folder + INDEX_NAME + ": " + describe(e), e);
        }
        if (entries.isEmpty()) {
            throw new Failure("the jar's " + folder + INDEX_NAME + " names no library", null);
        }
        return entries;
    }

    private static InputStream open(String resource) throws Failure {
        InputStream in = JarNatives.class.getResourceAsStream("/" + resource);
        if (in == null) {
            throw new Failure("the jar has no " + resource, null);
        }
        return in;
    }

    private static byte[] readResource(String resource) throws Failure {
        try (InputStream in = open(resource)) {
            java.io.ByteArrayOutputStream bytes = new java.io.ByteArrayOutputStream();
            byte[] chunk = new byte[4096];
            for (int n; (n = in.read(chunk)) > 0; ) {
                bytes.write(chunk, 0, n);
            }
            return bytes.toByteArray();
        } catch (IOException e) {
            throw new Failure("cannot read the jar's " + resource + ": " + describe(e), e);
        }
    }

    private static String fileChecksum(Path file) throws Failure {
        String sum = fileChecksumOrNull(file);
        if (sum == null) {
            throw new Failure("cannot read " + file, null);
        }
        return sum;
    }

    /** The file's SHA-256 in hex, or null when it cannot be read. */
    private static String fileChecksumOrNull(Path file) {
        MessageDigest digest = newDigest();
        try (InputStream in = Files.newInputStream(file)) {
            byte[] chunk = new byte[65536];
            for (int n; (n = in.read(chunk)) > 0; ) {
                digest.update(chunk, 0, n);
            }
        } catch (IOException e) {
            return null;
        }
        return hex(digest.digest());
    }

    private static byte[] sha256(byte[] bytes) {
        return newDigest().digest(bytes);
    }

    private static MessageDigest newDigest() {
        try {
            return MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            // Every Java platform must provide SHA-256.
            throw new IllegalStateException(e);
        }
    }

    private static String hex(byte[] bytes) {
        StringBuilder out = new StringBuilder(bytes.length * 2);
        for (byte b : bytes) {
            out.append(Character.forDigit((b >> 4) & 0xf, 16)).append(Character.forDigit(b & 0xf, 16));
        }
        return out.toString();
    }

    /** An I/O error in words: its message, which for a file error is often only the path, with its kind. */
    private static String describe(IOException e) {
        String kind = e.getClass().getSimpleName();
        return e.getMessage() == null ? kind : kind + ": " + e.getMessage();
    }
}
