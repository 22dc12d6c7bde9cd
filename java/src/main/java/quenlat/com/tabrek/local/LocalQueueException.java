package quenlat.com.tabrek.local;

/**
 * A queue operation of {@link LocalQueues} that failed: {@code mqlocal}'s
 * own message, and the MSMQ status it named, when it named one.
 */
public class LocalQueueException extends RuntimeException {

    private static final long serialVersionUID = 1L;

    /** The MSMQ status name mqlocal gave, or null. */
    private final String status;
    /** mqlocal's exit code, or -1. */
    private final int exitCode;

    /**
     * A failure that mqlocal reported.
     *
     * @param message mqlocal's message
     * @param status the MSMQ status name, such as {@code MQ_ERROR_QUEUE_NOT_FOUND}, or null
     * @param exitCode mqlocal's exit code
     */
    public LocalQueueException(String message, String status, int exitCode) {
        super(message);
        this.status = status;
        this.exitCode = exitCode;
    }

    /**
     * A failure to run mqlocal at all.
     *
     * @param message what failed
     * @param cause why
     */
    public LocalQueueException(String message, Throwable cause) {
        super(message, cause);
        this.status = null;
        this.exitCode = -1;
    }

    /**
     * The MSMQ status that the failure named.
     *
     * @return a name such as {@code MQ_ERROR_QUEUE_NOT_FOUND}, or null when
     *     mqlocal named none (a usage error) or could not be run
     */
    public String status() {
        return status;
    }

    /**
     * How mqlocal ended.
     *
     * @return its exit code: 1 on a queue error, 2 on a usage error; -1 when
     *     it could not be run or did not end normally
     */
    public int exitCode() {
        return exitCode;
    }
}
