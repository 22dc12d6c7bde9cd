package quenlat.com.tabrek;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.Deque;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The native files that TAMBRO.jar carries, one folder per platform, and
 * their extraction into a per-user cache from which they are loaded or run.
 *
 * <p>A platform's folder holds its files and {@code natives.list}, which
 * names each with its SHA-256 in {@code sha256sum} form. A file whose name
 * ends in {@code .so} or {@code .dll} is a library, loaded in the list's
 * order when the class is initialised: on Linux {@code libmqrt.so} before
 * {@code libTAMBRO.so}, so that the library binds to the runtime extracted
 * beside it whatever {@code LD_LIBRARY_PATH} says. Any other file is a
 * program ({@code mqlocal}), extracted with its execute bit only when it is
 * asked for.
 *
 * <p>A platform's files go into a directory of the cache named by the
 * checksum of its list, so a jar of another build never meets them. The
 * cache directory is reached without following a link or a directory that
 * another user could change: from {@code /} down, every directory on the way
 * belongs to this user or root and is writable by nobody else unless it is
 * sticky ({@code /tmp}), and a symbolic link is followed only when it
 * belongs to this user or root. The cache directory and the platform's
 * directory are created 0700 and must be this user's and writable by nobody
 * else. Every file is opened without following a link, written under a
 * temporary name and renamed into place, and checked against its checksum
 * through the same open descriptor that is then loaded, so that JVMs
 * extracting at once, a file damaged since, or a link planted in its place
 * are harmless.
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
    /** More links than this on the way to the cache is a loop. */
    private static final int MAX_LINKS = 40;
    private static final LinkOption[] NO_FOLLOW = {LinkOption.NOFOLLOW_LINKS};

    /** Held while a program is extracted and checked; guards {@link #checkedPrograms}. */
    private static final Object PROGRAM_LOCK = new Object();
    /**
     * The programs checked against their checksums, with their {@link #stamp}s
     * then: one whose stamp has not changed is used again without reading it
     * whole, since only this user can change the 0700 directory it is in.
     * The directories on the way are checked on every call all the same.
     */
    private static final Map<Path, Object[]> checkedPrograms = new HashMap<>();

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

    /** What happens between extracting the files and loading them; the tests put their own in. */
    interface Steps {
        /** Called once the platform's files are in {@code directory}, before the first is checked. */
        void extracted(Path directory) throws IOException;

        /** Loads the library at {@code path}, the path of the checked file's open descriptor where there is one. */
        void load(String path);
    }

    /** The steps of a real load: nothing between extraction and System.load. */
    static final Steps SYSTEM = new Steps() {
        @Override
        public void extracted(Path directory) {
        }

        @Override
        public void load(String path) {
            System.load(path);
        }
    };

    /** Prints one step of the loader on standard error when -Dtambro.native.debug=true. */
    static void debug(String step) {
        if (Boolean.getBoolean(NativeLibrary.DEBUG_PROPERTY)) {
            System.err.println("TAMBRO loader: " + step);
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

    /** This JVM's platform folder, or null when no build is made for it. */
    static String currentPlatform() {
        return platformFor(System.getProperty("os.name", ""), System.getProperty("os.arch", ""));
    }

    /** The platforms whose files this class's jar holds. */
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
     * {@code $XDG_CACHE_HOME/tambro} or {@code .cache/tambro} under Java's
     * {@code user.home}.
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
        return load(cacheRoot(), SYSTEM);
    }

    /** {@link #load()} into the cache directory {@code root}, through {@code steps}. */
    static String load(Path root, Steps steps) throws Failure {
        Natives natives = Natives.forThisPlatform();
        Path directory = natives.directory(root);
        List<String[]> libraries = new ArrayList<>();
        for (String[] entry : natives.entries) {
            if (isLibrary(entry[1])) {
                natives.extract(entry, directory.resolve(entry[1]), false);
                libraries.add(entry);
            }
        }
        try {
            steps.extracted(directory);
        } catch (IOException e) {
            throw new Failure("cannot prepare the load from " + directory + ": " + describe(e), e);
        }
        String loaded = null;
        for (String[] entry : libraries) {
            Path file = directory.resolve(entry[1]);
            try (Checked checked = Checked.open(file, entry[0])) {
                String path = checked.descriptorPath();
                debug("checked " + file + "; System.load(" + path + ")");
                try {
                    steps.load(path);
                } catch (UnsatisfiedLinkError e) {
                    throw new Failure("System.load(" + file + ") failed: " + e.getMessage(), e);
                }
            }
            loaded = file.toString();
        }
        debug("loaded " + loaded);
        return loaded;
    }

    /**
     * Extracts the program {@code name} of this JVM's platform (execute bit
     * set) into the cache directory {@code root} and returns its path, once
     * it has been checked against its checksum. A program checked before
     * in this JVM and unchanged since is not extracted or read again.
     * Returns null when the jar carries no such program for this platform.
     */
    static Path program(Path root, String name) throws Failure {
        // One thread at a time, the others then using what it checked: a copy
        // open for writing is inherited by any child that another thread
        // forks meanwhile, and while that child holds it the program's exec
        // fails with ETXTBSY.
        synchronized (PROGRAM_LOCK) {
            Natives natives = Natives.forThisPlatform();
            for (String[] entry : natives.entries) {
                if (entry[1].equals(name) && !isLibrary(name)) {
                    Path file = natives.directory(root).resolve(name);
                    Object[] stamp = stamp(file);
                    if (stamp != null && Arrays.equals(stamp, checkedPrograms.get(file))) {
                        return file;
                    }
                    checkedPrograms.remove(file);
                    natives.extract(entry, file, true);
                    stamp = stamp(file);
                    try (Checked checked = Checked.open(file, entry[0])) {
                        debug("checked " + checked.file);
                    }
                    // The same stamp on both sides of the check: the file checked is the one stamped.
                    if (stamp != null && Arrays.equals(stamp, stamp(file))) {
                        checkedPrograms.put(file, stamp);
                    }
                    return file;
                }
            }
            return null;
        }
    }

    /**
     * What tells a cached program apart from any later change to it, read
     * without following a link: its identity, size, times and mode. Null
     * when it is not an executable regular file. The inode change time,
     * which no user can set, catches a rewrite in place that put the
     * modification time back.
     */
    private static Object[] stamp(Path file) {
        try {
            PosixFileAttributes attributes = Files.readAttributes(file, PosixFileAttributes.class, NO_FOLLOW);
            if (!attributes.isRegularFile() || attributes.fileKey() == null
                    || !attributes.permissions().contains(PosixFilePermission.OWNER_EXECUTE)) {
                return null;
            }
            Object changed;
            try {
                changed = Files.getAttribute(file, "unix:ctime", NO_FOLLOW);
            } catch (IllegalArgumentException | UnsupportedOperationException e) {
                changed = "";
            }
            return new Object[] {attributes.fileKey(), attributes.size(), attributes.lastModifiedTime(), changed,
                    attributes.permissions(), attributes.owner()};
        } catch (IOException | UnsupportedOperationException e) {
            return null;
        }
    }

    /**
     * The checked mqlocal of this platform in the cache, for
     * {@code quenlat.com.tabrek.local.Mqlocal}, which reaches it by
     * reflection so that this class stays out of the public API.
     *
     * @throws UnsupportedOperationException when the jar has no mqlocal for this JVM
     * @throws IOException when it cannot be extracted or checked
     */
    static Path mqlocal() throws IOException {
        String platform = currentPlatform();
        if (!"linux-x86_64".equals(platform)) {
            throw new UnsupportedOperationException("mqlocal and the local queue runtime are built for Linux on"
                    + " x86-64 only, and this JVM is os.name=" + System.getProperty("os.name", "") + ", os.arch="
                    + System.getProperty("os.arch", "") + (platform != null && platform.startsWith("windows")
                    ? "; on Windows the queues are MSMQ's own: manage them with MSMQ's tools" : ""));
        }
        Path program;
        try {
            program = hasThisPlatform() ? program(cacheRoot(), "mqlocal") : null;
        } catch (Failure failure) {
            throw new IOException("cannot extract mqlocal from TAMBRO.jar: " + failure.getMessage()
                    + " (cache directory " + cacheRoot() + ")", failure);
        }
        if (program == null) {
            throw new UnsupportedOperationException("this TAMBRO.jar carries no mqlocal for " + platform
                    + " (it has natives for " + (platformsInJar().isEmpty() ? "no platform"
                    : String.join(", ", platformsInJar())) + "); use the TAMBRO.jar that scripts/package"
                    + " or the linux build makes");
        }
        return program;
    }

    /** Whether the jar has a platform folder for this JVM. */
    static boolean hasThisPlatform() {
        String platform = currentPlatform();
        return platform != null && platformsInJar().contains(platform);
    }

    private static boolean isLibrary(String name) {
        return name.endsWith(".so") || name.endsWith(".dll");
    }

    /** A platform's folder in the jar: its list, read once, and its entries. */
    private static final class Natives {
        final String folder;
        final String platform;
        final byte[] index;
        final List<String[]> entries;

        private Natives(String platform) throws Failure {
            this.platform = platform;
            this.folder = RESOURCE_PREFIX + platform + "/";
            this.index = readResource(folder + INDEX_NAME);
            this.entries = parseIndex(index, folder);
        }

        static Natives forThisPlatform() throws Failure {
            String osName = System.getProperty("os.name", "");
            String osArch = System.getProperty("os.arch", "");
            String platform = platformFor(osName, osArch);
            List<String> inJar = platformsInJar();
            if (platform == null || !inJar.contains(platform)) {
                throw new Failure(describeMissingPlatform(osName, osArch, platform, inJar), null);
            }
            debug("the jar's files for " + platform + " are in " + RESOURCE_PREFIX + platform);
            return new Natives(platform);
        }

        /** The platform's directory in the cache, made safe; the cache directory is reached safely first. */
        Path directory(Path root) throws Failure {
            Path safeRoot = safeCacheRoot(root);
            return ownDirectory(safeRoot.resolve(platform + "-" + hex(sha256(index)).substring(0, 32)));
        }

        void extract(String[] entry, Path target, boolean executable) throws Failure {
            JarNatives.extract(folder + entry[1], entry[0], target, executable);
        }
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

    private static boolean isPosix(Path path) {
        return path.getFileSystem().supportedFileAttributeViews().contains("posix");
    }

    private static FileAttribute<?>[] modeAttribute(Path path, String mode) {
        return isPosix(path)
                ? new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString(mode))}
                : new FileAttribute<?>[0];
    }

    private static UserPrincipal me(Path path) throws IOException {
        return path.getFileSystem().getUserPrincipalLookupService()
                .lookupPrincipalByName(System.getProperty("user.name", ""));
    }

    private static UserPrincipal rootUser(Path path) {
        try {
            return path.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("root");
        } catch (IOException e) {
            return null;
        }
    }

    /**
     * The cache directory {@code root} reached from {@code /} one name at a
     * time, never through a link or a directory that another user could
     * change; the directories missing on the way are created 0700. Returns
     * the directory's path without links. On a file system without POSIX
     * attributes (Windows) only the cache directory itself is checked.
     */
    static Path safeCacheRoot(Path root) throws Failure {
        debug("cache directory " + root);
        if (!isPosix(root)) {
            return ownDirectory(createDirectories(root));
        }
        try {
            UserPrincipal me = me(root);
            UserPrincipal superuser = rootUser(root);
            Path current = root.getRoot();
            checkParent(current, Files.readAttributes(current, PosixFileAttributes.class, NO_FOLLOW), me, superuser, root);
            Deque<String> names = names(root);
            int links = 0;
            while (!names.isEmpty()) {
                String name = names.pop();
                if (name.equals(".")) {
                    continue;
                }
                if (name.equals("..")) {
                    current = current.getParent() == null ? current : current.getParent();
                    continue;
                }
                Path next = current.resolve(name);
                PosixFileAttributes attributes = attributesMaking(next, root);
                if (attributes.isSymbolicLink()) {
                    UserPrincipal owner = attributes.owner();
                    if (!owner.equals(me) && !owner.equals(superuser)) {
                        throw new Failure("the cache directory " + root + " is reached through " + next
                                + ", a symbolic link that belongs to " + owner.getName()
                                + ", neither this user (" + me.getName() + ") nor root", null);
                    }
                    if (++links > MAX_LINKS) {
                        throw new Failure("the cache directory " + root + " is reached through more than "
                                + MAX_LINKS + " symbolic links", null);
                    }
                    Path target = Files.readSymbolicLink(next);
                    debug("following " + next + " -> " + target + " (a link of " + owner.getName() + ")");
                    Deque<String> rest = names(target);
                    while (!rest.isEmpty()) {
                        names.push(rest.removeLast());
                    }
                    if (target.isAbsolute()) {
                        current = target.getRoot();
                    }
                    continue;
                }
                if (!attributes.isDirectory()) {
                    throw new Failure("cannot create the cache directory " + root + ": " + next
                            + " is not a directory", null);
                }
                if (!names.isEmpty()) {
                    checkParent(next, attributes, me, superuser, root);
                }
                current = next;
            }
            return ownDirectory(current);
        } catch (IOException e) {
            throw new Failure("cannot check the cache directory " + root + ": " + describe(e), e);
        }
    }

    /** The path's names in order, less its root. */
    private static Deque<String> names(Path path) {
        Deque<String> names = new ArrayDeque<>();
        for (Path name : path) {
            names.add(name.toString());
        }
        return names;
    }

    /** The attributes of {@code path}, not following a link; a missing directory is created 0700 first. */
    private static PosixFileAttributes attributesMaking(Path path, Path root) throws Failure, IOException {
        try {
            return Files.readAttributes(path, PosixFileAttributes.class, NO_FOLLOW);
        } catch (NoSuchFileException absent) {
            createPrivateDirectory(path, root);
            return Files.readAttributes(path, PosixFileAttributes.class, NO_FOLLOW);
        }
    }

    /**
     * Creates the directory 0700 unless something is there already (made by
     * another JVM, or planted), which the caller checks like any other.
     */
    private static void createPrivateDirectory(Path directory, Path root) throws Failure {
        try {
            Files.createDirectory(directory, modeAttribute(directory, "rwx------"));
            debug("created " + directory);
        } catch (FileAlreadyExistsException present) {
            // Checked by the caller.
        } catch (IOException e) {
            throw new Failure("cannot create the cache directory " + root + ": " + describe(e), e);
        }
    }

    private static boolean othersMayWrite(Set<PosixFilePermission> mode) {
        return mode.contains(PosixFilePermission.GROUP_WRITE) || mode.contains(PosixFilePermission.OTHERS_WRITE);
    }

    /**
     * Refuses a directory on the way to the cache that another user could
     * change: one that belongs to neither this user nor root, or that others
     * may write without it being sticky.
     */
    private static void checkParent(Path directory, PosixFileAttributes attributes, UserPrincipal me,
                                    UserPrincipal superuser, Path root) throws Failure {
        UserPrincipal owner = attributes.owner();
        if (!owner.equals(me) && !owner.equals(superuser)) {
            throw new Failure("the cache directory " + root + " is inside " + directory + ", which belongs to "
                    + owner.getName() + ", neither this user (" + me.getName() + ") nor root", null);
        }
        Set<PosixFilePermission> mode = attributes.permissions();
        if (othersMayWrite(mode) && !isSticky(directory)) {
            throw new Failure("the cache directory " + root + " is inside " + directory
                    + ", which others may write (mode " + PosixFilePermissions.toString(mode)
                    + ") and is not sticky", null);
        }
    }

    /** Whether the directory has its sticky bit, read from the unix view where the JVM has one. */
    private static boolean isSticky(Path directory) {
        try {
            Object mode = Files.getAttribute(directory, "unix:mode", NO_FOLLOW);
            return mode instanceof Integer && (((Integer) mode) & 01000) != 0;
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException e) {
            return false;
        }
    }

    private static Path createDirectories(Path directory) throws Failure {
        try {
            if (!Files.isDirectory(directory, NO_FOLLOW)) {
                Files.createDirectories(directory);
            }
            return directory;
        } catch (IOException e) {
            throw new Failure("cannot create the cache directory " + directory + ": " + describe(e), e);
        }
    }

    /**
     * Creates the directory 0700 when absent and refuses it unless it is a
     * directory, not a link, owned by this user and writable by no one else.
     */
    private static Path ownDirectory(Path directory) throws Failure {
        boolean posix = isPosix(directory);
        createPrivateDirectory(directory, directory);
        try {
            BasicFileAttributes attributes = Files.readAttributes(directory, BasicFileAttributes.class, NO_FOLLOW);
            if (!attributes.isDirectory()) {
                throw new Failure("the cache directory " + directory + " is not a directory"
                        + (attributes.isSymbolicLink() ? " but a symbolic link" : ""), null);
            }
            UserPrincipal owner = Files.getOwner(directory, NO_FOLLOW);
            UserPrincipal me = me(directory);
            if (!owner.equals(me)) {
                throw new Failure("the cache directory " + directory + " belongs to " + owner.getName()
                        + ", not to this user (" + me.getName() + ")", null);
            }
            if (posix) {
                Set<PosixFilePermission> mode = Files.getPosixFilePermissions(directory, NO_FOLLOW);
                if (othersMayWrite(mode)) {
                    throw new Failure("the cache directory " + directory + " is writable by others (mode "
                            + PosixFilePermissions.toString(mode) + ")", null);
                }
            }
            return directory;
        } catch (IOException e) {
            throw new Failure("cannot check the cache directory " + directory + ": " + describe(e), e);
        }
    }

    /**
     * Makes {@code target} hold the resource, whose SHA-256 is {@code expected}:
     * a regular file already there with that checksum (and, for a program,
     * its execute bit) is kept; anything else, a link included, is replaced
     * by a fresh copy renamed into place.
     */
    private static void extract(String resource, String expected, Path target, boolean executable) throws Failure {
        String found = cachedChecksum(target);
        if (expected.equals(found) && executable && !Files.isExecutable(target)) {
            found = "not executable";
        } else if (expected.equals(found)) {
            debug("kept " + target + ", which matches its checksum");
            return;
        }
        if (found != null) {
            debug("replacing " + target + ": " + (found.matches("[0-9a-f]{64}") ? "SHA-256 " + found
                    + ", expected " + expected : found));
        }
        Path temporary = null;
        try {
            temporary = Files.createTempFile(target.getParent(), "." + target.getFileName() + ".", ".part",
                    modeAttribute(target, executable ? "rwx------" : "rw-------"));
            MessageDigest digest = newDigest();
            try (InputStream in = open(resource);
                 OutputStream out = Files.newOutputStream(temporary, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS)) {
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
                if (!expected.equals(cachedChecksum(target))) {
                    throw e;
                }
            }
            debug("extracted " + target);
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

    /**
     * What the cache holds at {@code file}: its SHA-256 in hex when it is a
     * regular file, else why it is not usable; null when there is nothing.
     */
    private static String cachedChecksum(Path file) {
        BasicFileAttributes attributes;
        try {
            attributes = Files.readAttributes(file, BasicFileAttributes.class, NO_FOLLOW);
        } catch (IOException e) {
            return null;
        }
        if (attributes.isSymbolicLink()) {
            return "a symbolic link, never followed";
        }
        if (!attributes.isRegularFile()) {
            return "not a regular file";
        }
        try (FileChannel channel = FileChannel.open(file, StandardOpenOption.READ, LinkOption.NOFOLLOW_LINKS)) {
            return checksum(channel);
        } catch (IOException e) {
            return "unreadable (" + describe(e) + ")";
        }
    }

    /**
     * A cached file opened without following a link and checked against its
     * checksum, held open until closed: on Linux it is loaded through its
     * descriptor, on Windows nobody may write, rename or delete it meanwhile.
     */
    private static final class Checked implements AutoCloseable {
        private final Path file;
        private final FileChannel channel;

        private Checked(Path file, FileChannel channel) {
            this.file = file;
            this.channel = channel;
        }

        static Checked open(Path file, String expected) throws Failure {
            FileChannel channel;
            try {
                channel = FileChannel.open(file, withoutSharing(StandardOpenOption.READ, LinkOption.NOFOLLOW_LINKS));
            } catch (IOException e) {
                if (Files.isSymbolicLink(file)) {
                    throw new Failure(file + " was made a symbolic link after it was extracted; a link in the"
                            + " cache is never followed", e);
                }
                throw new Failure("cannot read " + file + ": " + describe(e), e);
            }
            boolean checked = false;
            try {
                String actual = checksum(channel);
                if (!actual.equals(expected)) {
                    throw new Failure(file + " changed after it was extracted (SHA-256 " + actual
                            + ", expected " + expected + ")", null);
                }
                checked = true;
                return new Checked(file, channel);
            } catch (IOException e) {
                throw new Failure("cannot read " + file + ": " + describe(e), e);
            } finally {
                if (!checked) {
                    closeQuietly(channel);
                }
            }
        }

        /**
         * The path under {@code /proc/self/fd} of this open file, so that
         * what is loaded is what was checked; the file's own path where
         * there is no such directory (every system but Linux). System.load
         * makes the path canonical first: while the file keeps its name that
         * is the name, which only this user can change in the 0700
         * directory; once its name has been replaced, the descriptor's path
         * itself, which still opens the checked file.
         */
        String descriptorPath() {
            Path descriptors = Paths.get("/proc/self/fd");
            if (!Files.isDirectory(descriptors)) {
                return file.toString();
            }
            try {
                // A position no other descriptor of this file has tells this one apart.
                long mark = (1L << 40) + (System.nanoTime() & 0xffffffffL);
                channel.position(mark);
                List<String> candidates = new ArrayList<>();
                try (DirectoryStream<Path> entries = Files.newDirectoryStream(descriptors)) {
                    for (Path entry : entries) {
                        try {
                            if (Files.readSymbolicLink(entry).equals(file)) {
                                candidates.add(entry.getFileName().toString());
                            }
                        } catch (IOException closed) {
                            // A descriptor closed meanwhile, or the listing's own.
                        }
                    }
                }
                for (String fd : candidates) {
                    for (String line : Files.readAllLines(Paths.get("/proc/self/fdinfo", fd), StandardCharsets.US_ASCII)) {
                        if (line.matches("pos:\\s+" + mark)) {
                            return descriptors.resolve(fd).toString();
                        }
                    }
                }
            } catch (IOException e) {
                debug("no descriptor path for " + file + ": " + describe(e));
            }
            debug("no descriptor of " + file + " found under " + descriptors);
            return file.toString();
        }

        @Override
        public void close() {
            closeQuietly(channel);
        }
    }

    /**
     * The options with, on Windows, no sharing for writing or deleting, so
     * that the file cannot change between its check and its load.
     */
    private static OpenOption[] withoutSharing(OpenOption... options) {
        if (!System.getProperty("os.name", "").startsWith("Windows")) {
            return options;
        }
        List<OpenOption> all = new ArrayList<>(Arrays.asList(options));
        try {
            Class<?> extended = Class.forName("com.sun.nio.file.ExtendedOpenOption");
            for (Object option : extended.getEnumConstants()) {
                String name = ((Enum<?>) option).name();
                if (name.equals("NOSHARE_WRITE") || name.equals("NOSHARE_DELETE")) {
                    all.add((OpenOption) option);
                }
            }
        } catch (ClassNotFoundException | LinkageError e) {
            debug("the file is opened with the JVM's default sharing: " + e);
        }
        return all.toArray(new OpenOption[0]);
    }

    private static void closeQuietly(FileChannel channel) {
        try {
            channel.close();
        } catch (IOException ignored) {
            // Only read from: nothing is lost.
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

    /** The SHA-256 in hex of everything the channel reads from its start. */
    private static String checksum(FileChannel channel) throws IOException {
        MessageDigest digest = newDigest();
        ByteBuffer chunk = ByteBuffer.allocate(65536);
        channel.position(0);
        while (channel.read(chunk) > 0) {
            chunk.flip();
            digest.update(chunk);
            chunk.clear();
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
