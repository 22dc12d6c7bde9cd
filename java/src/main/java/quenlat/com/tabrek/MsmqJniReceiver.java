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
 *
 * <p>From JDK 24 on, the JVM warns on standard error of every native library
 * loaded by code that has not been granted native access; run with
 * {@code --enable-native-access=ALL-UNNAMED} (JDK 17 and later accept it) to
 * grant it and silence the warning.
 *
 * <h2>On Linux: the local runtime</h2>
 *
 * <p>On Linux the library talks to the project's own local runtime,
 * {@code libmqrt.so}, in MSMQ's place: the same calls and statuses over a
 * queue store on disk that any number of processes share. The store is the
 * directory that the environment variable {@code MQLOCAL_STORE} names, else
 * {@code ${XDG_DATA_HOME:-$HOME/.local/share}/mqlocal}; it is read from the
 * process's environment, so a JVM keeps the store it was started with. The
 * queues must exist before a send or receive: create them with the
 * {@code mqlocal} tool ({@code mqlocal create 'private$\orders'}) or from Java
 * with {@link quenlat.com.tabrek.local.LocalQueues}, which also sends, peeks
 * and receives with every message property. Tests take queues of their own
 * from the {@code tambro-junit} artifact's {@code @TestQueue}.
 *
 * <h2>Message size and poison messages</h2>
 *
 * <p>A receive takes bodies of up to 1,000,000 bytes. A larger message is not
 * received: the receive returns {@code null} and the message stays at the head
 * of its queue, so every later receive on that queue returns {@code null} at
 * once without the messages behind it (a "poison" message). Remove it by hand:
 * {@code mqlocal receive FORMATNAME --raw >/dev/null} (or
 * {@code LocalQueues.receive}) on Linux, MSMQ's own tools on Windows.
 *
 * <h2>Trace lines</h2>
 *
 * <p>Each call prints some of these fixed lines on the process's standard
 * output (C's {@code stdout}, not {@link System#out}), always in this order:
 * a welcome line, an opening line, then what happened. They never change.
 *
 * <table>
 * <caption>The trace lines, when each is printed, what it means and what to check</caption>
 * <tr><th>line</th><th>printed by</th><th>meaning</th><th>what to check</th></tr>
 * <tr><td>{@code LOGS FROM DLL.WORLD.WELCOME IN WORLD OF VORLISK....}</td>
 *     <td>{@code receiveMessage()}</td><td>the call has started</td><td>nothing</td></tr>
 * <tr><td>{@code LOGS FROM DLL.WORLD.WELCOME IN WORLD OF VORLISK...}</td>
 *     <td>{@code receiveMessage(String)}, {@code receiveMessage(String, int, int, int)},
 *     {@code sendMessageLabel}</td><td>the call has started</td><td>nothing</td></tr>
 * <tr><td>{@code LOGS FROM DLL.VORLISK WORLD.WELCOME IN WORLD OF JNI...}</td>
 *     <td>{@code sendMessage}</td><td>the call has started</td><td>nothing</td></tr>
 * <tr><td>{@code LOGS FROM DLL..INSUFFICEINT RESOURCE...} (no line end)</td>
 *     <td>{@code receiveMessage()}</td><td>no memory for the default queue's name; nothing was
 *     opened, the call returns {@code null}</td><td>the process's native memory</td></tr>
 * <tr><td>{@code LOGS FROM DLL VORLISK NOW TRYING TO OPEN QUEUE DIRECT:OS= FOR LOCAL HOST..}</td>
 *     <td>{@code receiveMessage()}</td><td>the queue {@code DIRECT=OS:.\private$\myQueue} is being
 *     opened</td><td>nothing</td></tr>
 * <tr><td>{@code LOGS FROM DLL VORLISK NOW TRYING TO OPEN QUEUE DIRECT:OS=...........}</td>
 *     <td>the other four</td><td>the caller's queue is being opened</td><td>nothing</td></tr>
 * <tr><td>{@code LOGS FROM DLL VORLISK NOT ABLE TO OPEN QUEUE PLEASE CHECK QUEUE IS THERE....}</td>
 *     <td>all five</td><td>the open failed, for whatever cause: this one line covers a queue that
 *     does not exist, a malformed format name, a queue on another computer, a store that cannot be
 *     used, an access or share mode refused (another opener holds {@link #MQ_DENY_RECEIVE_SHARE}).
 *     A receive returns {@code null} at once; a send sends nothing and prints the send-failed line
 *     next</td><td>the format name and that the queue exists ({@code mqlocal list}); on Linux run
 *     with {@code MQLOCAL_LOG=1}, and the local runtime writes one line per call on standard error
 *     naming the status; on Windows MSMQ's own tools (Computer Management, Message Queuing) and the
 *     queue's permissions</td></tr>
 * <tr><td>{@code LOGS FROM DLL UNICODE VALUES ARE THERE IN MENTIONED QUEUE.}</td>
 *     <td>{@code receiveMessage()}</td><td>a message was received and its body read as UTF-16</td>
 *     <td>nothing</td></tr>
 * <tr><td>{@code UNICODE VALUES ARE THERE IN MENTIONED QUEUE.}</td>
 *     <td>the two named receives</td><td>as above</td><td>nothing</td></tr>
 * <tr><td>{@code LOGS FORM DLL ASCII VALUES ARE THERE IN MENTIONED QUEUE.}</td>
 *     <td>{@code receiveMessage()}</td><td>a message was received and its body read as 8-bit
 *     text</td><td>nothing</td></tr>
 * <tr><td>{@code ASCII VALUES ARE THERE IN MENTIONED QUEUE...}</td>
 *     <td>the two named receives</td><td>as above</td><td>nothing</td></tr>
 * <tr><td>{@code itr s flops shows again..}</td>
 *     <td>both sends</td><td>the send failed: nothing was sent (after the open-failed line, because
 *     the queue could not be opened; alone, because the runtime refused the message: a label of
 *     more than 249 characters, a queue deleted meanwhile, a store that could not be written)</td>
 *     <td>as for the open-failed line: {@code MQLOCAL_LOG} on Linux, MSMQ's tools on
 *     Windows</td></tr>
 * <tr><td>{@code It is out of Try .in catch..}</td>
 *     <td>both sends</td><td>the call was cut short by a fault or an exception inside the queuing
 *     runtime; the queue was closed and the call returns 0, the message perhaps not sent</td>
 *     <td>the queuing runtime's installation</td></tr>
 * </table>
 *
 * <p>A receive that prints its welcome and opening lines and nothing more
 * opened the queue but got no message: none arrived within the time-out, the
 * message at the head is larger than 1,000,000 bytes (see above), or the queue
 * was opened with {@link #MQ_PEEK_ACCESS}. It returns {@code null}; the
 * time-out has then passed only in the first case. A send that prints only
 * those two lines sent its message.
 */
public class MsmqJniReceiver {

    /** Access mode of {@link #receiveMessage(String, int, int, int)}: take messages off the queue. */
    public static final int MQ_RECEIVE_ACCESS = 1;

    /**
     * Access mode of {@link #receiveMessage(String, int, int, int)}: look at
     * messages only. The library's receive takes the message off, which this
     * access does not allow, so the call returns {@code null} and the message
     * stays.
     */
    public static final int MQ_PEEK_ACCESS = 32;

    /** Share mode of {@link #receiveMessage(String, int, int, int)}: others may receive from the queue too. */
    public static final int MQ_DENY_NONE = 0;

    /**
     * Share mode of {@link #receiveMessage(String, int, int, int)}: while the
     * call has the queue open, no other opener, in any process, may receive
     * from it; the open fails when another receiver has it open. Needs
     * {@link #MQ_RECEIVE_ACCESS}.
     */
    public static final int MQ_DENY_RECEIVE_SHARE = 1;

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
     * of -1 waits without limit and any other negative value is a very long
     * wait. Called with {@link #MQ_RECEIVE_ACCESS}, {@link #MQ_DENY_NONE} and
     * 10000 it behaves as {@link #receiveMessage(String)}.
     *
     * @param formatName an MSMQ format name
     * @param access the access mode of the open, normally {@link #MQ_RECEIVE_ACCESS}
     * @param shareMode the share mode of the open, {@link #MQ_DENY_NONE} or
     *     {@link #MQ_DENY_RECEIVE_SHARE}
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
