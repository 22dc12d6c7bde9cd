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
 */
final class NativeLibrary {

    static final String MODULE_NAME = "TAMBRO";

    private NativeLibrary() {
    }

    /** Loads the library, or throws an UnsatisfiedLinkError that explains the failure. */
    static void load() {
        try {
            System.loadLibrary(MODULE_NAME);
        } catch (UnsatisfiedLinkError e) {
            String libraryPath = System.getProperty("java.library.path", "");
            String fileName = System.mapLibraryName(MODULE_NAME);
            UnsatisfiedLinkError explained = new UnsatisfiedLinkError(describeLoadFailure(
                    fileName,
                    System.getProperty("os.name", ""),
                    System.getProperty("os.arch", ""),
                    System.getProperty("sun.arch.data.model", ""),
                    libraryPath,
                    findCandidates(fileName, libraryPath),
                    e.getMessage()));
            explained.initCause(e);
            throw explained;
        }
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
    private static String dataModelOf(String osArch) {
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
