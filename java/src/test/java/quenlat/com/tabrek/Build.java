package quenlat.com.tabrek;

import java.nio.file.Paths;

/** Where the build put what the tests run; CTest passes these as system properties. */
final class Build {

    private Build() {
    }

    static String javaExecutable() {
        return Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    }

    /** The directory that holds libTAMBRO.so. */
    static String libraryDirectory() {
        return required("tambro.libdir");
    }

    /** The class jar and the test classes, for the child JVM. */
    static String testClassPath() {
        return required("tambro.classpath");
    }

    static String mqlocal() {
        return required("tambro.mqlocal");
    }

    private static String required(String key) {
        String value = System.getProperty(key);
        if (value == null || value.isEmpty()) {
            throw new IllegalStateException("system property " + key + " is not set; run the tests through CTest");
        }
        return value;
    }
}
