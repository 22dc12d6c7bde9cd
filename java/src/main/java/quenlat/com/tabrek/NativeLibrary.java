package quenlat.com.tabrek;

import java.io.File;
import java.util.ArrayList;
import java.util.List;

/**
 * Loads the native library TAMBRO and, when that fails, explains why in terms
 * a user can act on. The usual causes are a library built for the other data
 * model (a 64-bit library in a 32-bit JVM or the reverse), a library that is
 * not on {@code java.library.path}, and a library whose own dependencies are
 * missing; the JVM's bare message rarely says which.
 *
 * <p>The library is looked for on {@code java.library.path} first, so that a
 * deployment that puts it there gets exactly that file. When it is not
 * found there, or is found and refused by the JVM (which is then reported on
 * standard error), the copy that the jar carries for this platform is
 * extracted into a per-user cache and loaded from there (see
 * {@link JarNatives}); {@code -Dtambro.native.extract=false} turns that off,
 * {@code -Dtambro.native.cache=DIR} names the cache directory, and
 * {@code -Dtambro.native.debug=true} prints each step on standard error.
 */
final class NativeLibrary {

    static final String MODULE_NAME = "TAMBRO";
    static final String EXTRACT_PROPERTY = "tambro.native.extract";
    static final String CACHE_PROPERTY = "tambro.native.cache";
    static final String DEBUG_PROPERTY = "tambro.native.debug";

    /** What the JVM says when a class loader asks for a library that another one holds. */
    private static final String HELD_BY_ANOTHER_LOADER = "already loaded in another classloader";

    private NativeLibrary() {
    }

    /**
     * Loads the library, or throws an UnsatisfiedLinkError that explains the
     * failure. A library found on java.library.path that the JVM refuses is
     * reported on standard error before the jar's copy is tried, so that a
     * broken deployment is never replaced in silence.
     */
    static void load() {
        String libraryPath = System.getProperty("java.library.path", "");
        String fileName = System.mapLibraryName(MODULE_NAME);
        List<String> candidates = findCandidates(fileName, libraryPath);
        JarNatives.debug("looking for " + fileName + " on java.library.path="
                + (libraryPath.isEmpty() ? "(empty)" : libraryPath) + ": "
                + (candidates.isEmpty() ? "not there" : "found " + String.join(", ", candidates)));
        UnsatisfiedLinkError fromPath;
        try {
            System.loadLibrary(MODULE_NAME);
            JarNatives.debug("loaded " + (candidates.isEmpty() ? MODULE_NAME : candidates.get(0))
                    + " from java.library.path");
            return;
        } catch (UnsatisfiedLinkError e) {
            fromPath = e;
        }
        if (isHeldByAnotherLoader(fromPath)) {
            throw explained(describeHeldByAnotherLoader(fromPath.getMessage()), fromPath);
        }
        String explanation = describeLoadFailure(
                fileName,
                System.getProperty("os.name", ""),
                System.getProperty("os.arch", ""),
                System.getProperty("sun.arch.data.model", ""),
                libraryPath,
                candidates,
                fromPath.getMessage());
        if ("false".equalsIgnoreCase(System.getProperty(EXTRACT_PROPERTY, "").trim())) {
            JarNatives.debug("not trying the jar's copy: -D" + EXTRACT_PROPERTY + "=false");
            throw explained(explanation, fromPath);
        }
        if (!candidates.isEmpty()) {
            System.err.println(describeRefusedOnPath(candidates, fromPath.getMessage()));
        }
        try {
            JarNatives.load();
        } catch (JarNatives.Failure failure) {
            JarNatives.debug("the jar's copy failed: " + failure.getMessage());
            if (failure.loadError != null && isHeldByAnotherLoader(failure.loadError)) {
                throw explained(describeHeldByAnotherLoader(failure.loadError.getMessage()), failure.loadError);
            }
            UnsatisfiedLinkError both = explained(explanation + ". " + describeExtractionFailure(
                    failure.getMessage(), JarNatives.cacheRoot().toString()), fromPath);
            both.addSuppressed(failure);
            throw both;
        }
    }

    /** The line on standard error for a library on java.library.path that the JVM refused. */
    static String describeRefusedOnPath(List<String> candidates, String cause) {
        return "TAMBRO: " + String.join(", ", candidates) + " on java.library.path does not load, so the copy"
                + " in TAMBRO.jar is used instead (-D" + EXTRACT_PROPERTY + "=false makes this an error)."
                + " The JVM said: " + cause;
    }

    private static UnsatisfiedLinkError explained(String message, UnsatisfiedLinkError cause) {
        UnsatisfiedLinkError explained = new UnsatisfiedLinkError(message);
        explained.initCause(cause);
        return explained;
    }

    static boolean isHeldByAnotherLoader(UnsatisfiedLinkError e) {
        return e.getMessage() != null && e.getMessage().contains(HELD_BY_ANOTHER_LOADER);
    }

    /** The message for a library that another class loader of this JVM has loaded. */
    static String describeHeldByAnotherLoader(String cause) {
        return "Cannot load the native library " + MODULE_NAME + " in this class loader: another class loader"
                + " of this JVM has loaded it already, and a JVM lets only one class loader hold a native"
                + " library. This happens when TAMBRO.jar is loaded more than once, for instance by two web"
                + " applications or plug-ins that each carry a copy. Put TAMBRO.jar where one class loader"
                + " that all of them share loads it (the application's class path, or the server's shared"
                + " library folder) and remove the other copies. The JVM said: " + cause;
    }

    /** The second half of the message when neither java.library.path nor the jar gave a library. */
    static String describeExtractionFailure(String reason, String cacheRoot) {
        return "Loading the copy in the jar failed as well: " + reason + " (cache directory " + cacheRoot
                + "). Put the library on java.library.path, or name a cache directory of your own with -D"
                + CACHE_PROPERTY + "=DIR";
    }

    /**
     * Builds the message of a failed load. {@code candidates} are the files
     * named {@code fileName} that exist in the directories of
     * {@code libraryPath}: when there are some, the file was found and the JVM
     * refused it; when there are none, it was not found at all.
     */
    static String describeLoadFailure(String fileName, String osName, String osArch,
                                      String dataModel, String libraryPath,
                                      List<String> candidates, String cause) {
        StringBuilder message = new StringBuilder();
        message.append("Cannot load the native library ").append(MODULE_NAME)
               .append(": looked for ").append(fileName)
               .append(" in java.library.path=").append(libraryPath.isEmpty() ? "(empty)" : libraryPath)
               .append(". ");
        if (candidates.isEmpty()) {
            message.append("No directory of java.library.path holds ").append(fileName).append(". ");
        } else {
            message.append("Found ").append(String.join(", ", candidates))
                   .append(", but the JVM could not load it: it may be built for another"
                           + " architecture or data model, or a library it depends on may be missing. ");
        }
        String bits = dataModel.isEmpty() ? dataModelOf(osArch) : dataModel;
        message.append("This JVM is os.arch=").append(osArch)
               .append(", data model ").append(bits.isEmpty() ? "unknown" : bits + "-bit")
               .append(". ");
        if (osName.startsWith("Windows")) {
            String dll = windowsDllFor(osArch);
            if (dll == null) {
                message.append("No ").append(MODULE_NAME).append(".dll is built for ").append(osArch)
                       .append("; use a 32-bit or 64-bit x86 JVM. ");
            } else {
                message.append("This JVM needs ").append(dll)
                       .append(" in a directory of java.library.path; the DLL of the other"
                               + " data model does not load in it. ");
            }
        }
        message.append("The JVM said: ").append(cause);
        return message.toString();
    }

    /** The shipped Windows DLL that a JVM of this os.arch loads, or null when none is built. */
    static String windowsDllFor(String osArch) {
        String bits = dataModelOf(osArch);
        return bits.isEmpty() ? null
                : "dist/windows-" + ("32".equals(bits) ? "x86" : "x64") + "/" + MODULE_NAME + ".dll";
    }

    /** The data model of an x86 os.arch; empty for every other architecture. */
    static String dataModelOf(String osArch) {
        switch (osArch) {
            case "x86": case "i386": case "i486": case "i586": case "i686":
                return "32";
            case "amd64": case "x86_64":
                return "64";
            default:
                return "";
        }
    }

    private static List<String> findCandidates(String fileName, String libraryPath) {
        List<String> found = new ArrayList<>();
        for (String directory : libraryPath.split(File.pathSeparator)) {
            if (directory.isEmpty()) {
                continue;
            }
            File file = new File(directory, fileName);
            if (file.isFile()) {
                found.add(file.getPath());
            }
        }
        return found;
    }
}
