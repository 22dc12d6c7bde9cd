package quenlat.com.tabrek;

/** Hex forms that make byte-for-byte comparisons readable when they fail. */
final class Hex {

    private Hex() {
    }

    static byte[] bytes(String hex) {
        byte[] out = new byte[hex.length() / 2];
        for (int i = 0; i < out.length; i++) {
            out[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
        }
        return out;
    }

    static String of(byte[] bytes) {
        StringBuilder out = new StringBuilder();
        for (byte b : bytes) {
            out.append(String.format("%02x", b & 0xff));
        }
        return out.toString();
    }

    /** The string's UTF-16 units, so that U+0000 and surrogates show. */
    static String units(String s) {
        StringBuilder out = new StringBuilder();
        for (int i = 0; i < s.length(); i++) {
            out.append(String.format(i == 0 ? "%04x" : " %04x", (int) s.charAt(i)));
        }
        return out.toString();
    }

    /** The text's UTF-16LE bytes, without a terminator. */
    static byte[] utf16(String text) {
        return text.getBytes(java.nio.charset.StandardCharsets.UTF_16LE);
    }

    static String text(byte[] utf8) {
        return new String(utf8, java.nio.charset.StandardCharsets.UTF_8);
    }
}
