package quenlat.com.tabrek.local;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * The local runtime's command-line tool, {@code mqlocal}, for this JVM's
 * platform.
 *
 * <p>This build names the tool by the system property {@code tambro.mqlocal},
 * else finds {@code mqlocal} on {@code PATH}.
 */
public final class Mqlocal {

    private Mqlocal() {
    }

    /**
     * The {@code mqlocal} executable, checked to be runnable.
     *
     * @return the executable's path
     * @throws UnsupportedOperationException on a platform without the local
     *     runtime (anything but Linux on x86-64)
     * @throws IOException when no runnable {@code mqlocal} is found
     */
    public static Path executable() throws IOException {
        String osName = System.getProperty("os.name", "");
        String osArch = System.getProperty("os.arch", "");
        if (!osName.equals("Linux") || !(osArch.equals("amd64") || osArch.equals("x86_64"))) {
            throw new UnsupportedOperationException("the local queue runtime and mqlocal exist for Linux on x86-64"
                    + " only, not for " + osName + " on " + osArch
                    + "; on Windows the queues are MSMQ's, managed with its own tools");
        }
        String named = System.getProperty("tambro.mqlocal");
        if (named != null && !named.isEmpty()) {
            Path path = Paths.get(named);
            if (!Files.isExecutable(path)) {
                throw new IOException("mqlocal named by -Dtambro.mqlocal is not an executable file: " + path);
            }
            return path;
        }
        String searchPath = System.getenv("PATH");
        for (String directory : (searchPath == null ? "" : searchPath).split(File.pathSeparator)) {
            if (!directory.isEmpty()) {
                Path path = Paths.get(directory, "mqlocal");
                if (Files.isRegularFile(path) && Files.isExecutable(path)) {
                    return path;
                }
            }
        }
        throw new IOException("no mqlocal found: name it with -Dtambro.mqlocal=FILE or put its directory on PATH");
    }
}
