package quenlat.com.tabrek;

import java.nio.file.Paths;

/** Where the build put what the tests run; CTest passes these as system properties. */
final class Build {

    private Build() {
    }

    static String javaExecutable() {
        return Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    }

    /** The feature release of the JVM running the tests: 8 for 1.8, then 11, 17 and so on. */
    static int javaRelease() {
        String version = System.getProperty("java.specification.version", "");
        return Integer.parseInt(version.startsWith("1.") ? version.substring(2) : version);
    }

    /** TAMBRO.jar, the classes with this build's natives. */
    static String jar() {
        return required("tambro.jar");
    }

    /** The directory that holds libTAMBRO.so. */
    static String libraryDirectory() {
        return required("tambro.libdir");
    }

    /** The class jar and the test classes, for the child JVM. */
    static String testClassPath() {
        return required("tambro.classpath");
    }

    /** The class jar, the JUnit extension and the test classes, for a child JVM that runs tests. */
    static String junitClassPath() {
        return required("tambro.junit.classpath");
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
