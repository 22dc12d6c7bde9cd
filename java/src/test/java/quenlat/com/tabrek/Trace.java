package quenlat.com.tabrek;

/** The library's trace lines, as each entry point prints them. */
final class Trace {

    private Trace() {
    }

    /** The lines of one entry point; null where it prints nothing for an event. */
    static final class Profile {
        final String welcome;
        final String opening;
        final String openFailed;
        final String unicodeBody;
        final String asciiBody;
        final String sendFailed;

        Profile(String welcome, String opening, String openFailed, String unicodeBody,
                String asciiBody, String sendFailed) {
            this.welcome = welcome;
            this.opening = opening;
            this.openFailed = openFailed;
            this.unicodeBody = unicodeBody;
            this.asciiBody = asciiBody;
            this.sendFailed = sendFailed;
        }
    }

    static final String OPENING =
            "LOGS FROM DLL VORLISK NOW TRYING TO OPEN QUEUE DIRECT:OS=...........\n";
    static final String OPEN_FAILED =
            "LOGS FROM DLL VORLISK NOT ABLE TO OPEN QUEUE PLEASE CHECK QUEUE IS THERE....\n";
    static final String SEND_FAILED = "itr s flops shows again..\n";

    /** receiveMessage(). */
    static final Profile RECEIVE_DEFAULT = new Profile(
            "LOGS FROM DLL.WORLD.WELCOME IN WORLD OF VORLISK....\n",
            "LOGS FROM DLL VORLISK NOW TRYING TO OPEN QUEUE DIRECT:OS= FOR LOCAL HOST..\n",
            OPEN_FAILED,
            "LOGS FROM DLL UNICODE VALUES ARE THERE IN MENTIONED QUEUE.\n",
            "LOGS FORM DLL ASCII VALUES ARE THERE IN MENTIONED QUEUE.\n",
            null);

    /** receiveMessage(String) and receiveMessage(String, int, int, int). */
    static final Profile RECEIVE_NAMED = new Profile(
            "LOGS FROM DLL.WORLD.WELCOME IN WORLD OF VORLISK...\n",
            OPENING,
            OPEN_FAILED,
            "UNICODE VALUES ARE THERE IN MENTIONED QUEUE.\n",
            "ASCII VALUES ARE THERE IN MENTIONED QUEUE...\n",
            null);

    static final Profile SEND = new Profile(
            "LOGS FROM DLL.VORLISK WORLD.WELCOME IN WORLD OF JNI...\n",
            OPENING, OPEN_FAILED, null, null, SEND_FAILED);

    static final Profile SEND_LABEL = new Profile(
            "LOGS FROM DLL.WORLD.WELCOME IN WORLD OF VORLISK...\n",
            OPENING, OPEN_FAILED, null, null, SEND_FAILED);

    /** A receive that got a message, read as UTF-16 or as 8-bit text. */
    static String received(Profile p, boolean utf16) {
        return p.welcome + p.opening + (utf16 ? p.unicodeBody : p.asciiBody);
    }

    /** A receive on an open queue that got nothing, and a send that succeeded. */
    static String openedOnly(Profile p) {
        return p.welcome + p.opening;
    }

    /** A receive on a queue that cannot be opened. */
    static String receiveOpenFailed(Profile p) {
        return p.welcome + p.opening + p.openFailed;
    }

    /** A send to a queue that cannot be opened. */
    static String sendOpenFailed(Profile p) {
        return p.welcome + p.opening + p.openFailed + p.sendFailed;
    }
}
