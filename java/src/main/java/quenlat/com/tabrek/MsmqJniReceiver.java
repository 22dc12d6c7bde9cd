package quenlat.com.tabrek;

/**
 * Exchanges text messages with Microsoft Message Queuing (MSMQ) through the
 * native library {@code TAMBRO}.
 *
 * <p>Every call is self-contained: it opens the queue it names, performs one
 * receive or one send, closes the queue and returns. Nothing is kept between
 * calls, so one instance may be shared and any number of threads may call it
 * at once; a receive blocks only its own thread, for at most its time-out.
 *
 * <p>The library gives no Java exceptions and no error codes. A receive that
 * gets nothing returns {@code null}, a send always returns 0, and what went
 * wrong is told only by fixed trace lines that the library prints to the
 * process's standard output, one whole line at a time.
 *
 * <p>Queues are named by MSMQ format names, for instance
 * {@code DIRECT=OS:.\private$\myQueue} for the private queue {@code myQueue}
 * on the local computer. The names are handed to the queuing runtime
 * unchanged.
 *
 * <p>The native library is loaded when this class is initialised: by its
 * module name from {@code java.library.path} first and, when it is not found
 * there or the JVM refuses the file found (which is then reported on
 * standard error), from the copy for this platform that TAMBRO.jar carries,
 * extracted into a per-user cache directory and checked against its
 * checksum: {@code tambro} in {@code $XDG_CACHE_HOME}, else in
 * {@code .cache} under Java's {@code user.home} (not {@code $HOME}), on
 * Windows {@code %LOCALAPPDATA%\TAMBRO\native}.
 * {@code -Dtambro.native.cache=DIR} names another,
 * {@code -Dtambro.native.extract=false} turns this off, and
 * {@code -Dtambro.native.debug=true} prints each step of the loader on
 * standard error. If neither gives a library, the
 * {@link UnsatisfiedLinkError} that is thrown then names the file that was
 * looked for, this JVM's architecture and data model, the library path, the
 * reason the JVM gave, and what went wrong with the jar's copy.
 */
public class MsmqJniReceiver {

    static {
        NativeLibrary.load();
    }

    /** Creates a receiver; it holds no state and no queue. */
    public MsmqJniReceiver() {
    }

    /**
     * Takes one message off the default queue, the private queue
     * {@code myQueue} on the local computer ({@code DIRECT=OS:.\private$\myQueue}),
     * waiting up to 10 seconds for one to arrive.
     *
     * <p>A body whose second byte is zero (and whose first is not) is read as
     * UTF-16 text with the low byte first; any other body as 8-bit text up to
     * its first zero byte.
     *
     * @return the message body, or {@code null} when the queue cannot be
     *     opened, no message arrives within 10 seconds, or the receive fails
     */
    public native String receiveMessage();

    /**
     * Takes one message off the queue that {@code formatName} names, opened
     * for receiving and shared with other readers, waiting up to 10 seconds
     * for one to arrive. The body is read as {@link #receiveMessage()} reads
     * it.
     *
     * @param formatName an MSMQ format name, such as
     *     {@code DIRECT=OS:.\private$\myQueue}
     * @return the message body, or {@code null} when the queue cannot be
     *     opened, no message arrives within 10 seconds, the receive fails, or
     *     {@code formatName} is null
     */
    public native String receiveMessage(String formatName);

    /**
     * Takes one message off the queue that {@code formatName} names, with the
     * caller's access mode, share mode and time-out. The three values reach
     * the queuing runtime unchanged as unsigned 32-bit values, so a time-out
     * of -1 waits without limit. Called with 1 ({@code MQ_RECEIVE_ACCESS}),
     * 0 ({@code MQ_DENY_NONE}) and 10000 it behaves as
     * {@link #receiveMessage(String)}.
     *
     * @param formatName an MSMQ format name
     * @param access the access mode of the open, normally 1 ({@code MQ_RECEIVE_ACCESS})
     * @param shareMode the share mode of the open, normally 0 ({@code MQ_DENY_NONE})
     * @param timeoutMs how long to wait for a message, in milliseconds
     * @return the message body, or {@code null} when the queue cannot be
     *     opened, no message arrives in time, the receive fails, or
     *     {@code formatName} is null
     */
    public native String receiveMessage(String formatName, int access, int shareMode, int timeoutMs);

    /**
     * Sends {@code body} to the queue that {@code formatName} names, as one
     * message labelled {@code ACK MSQ FROM JAVA}, with express delivery and
     * outside any transaction. The body holds the string's modified UTF-8
     * bytes: one byte for each character up to U+007F, two for U+0000 and for
     * characters up to U+07FF, three for the rest of the basic plane and six
     * for a character outside it.
     *
     * <p>Whether the message was sent is told only by the trace lines. When
     * an argument is null nothing is sent.
     *
     * @param body the message text
     * @param formatName an MSMQ format name, such as
     *     {@code DIRECT=OS:.\private$\myQueue}
     * @param unused1 not read
     * @param unused2 not read
     * @param unused3 not read
     * @return always 0
     */
    public native int sendMessage(String body, String formatName, int unused1, int unused2, int unused3);

    /**
     * Sends {@code body} to the queue that {@code formatName} names, as one
     * message with the caller's {@code label} and recoverable delivery (kept
     * on disk until it is received), outside any transaction. The body holds
     * the string's modified UTF-8 bytes, as in {@link #sendMessage}.
     *
     * <p>Whether the message was sent is told only by the trace lines. When
     * an argument is null nothing is sent.
     *
     * @param body the message text
     * @param formatName an MSMQ format name
     * @param label the message label, at most 249 characters
     * @param unused1 not read
     * @param unused2 not read
     * @param unused3 not read
     * @return always 0
     */
    public native int sendMessageLabel(String body, String formatName, String label,
                                       int unused1, int unused2, int unused3);
}
