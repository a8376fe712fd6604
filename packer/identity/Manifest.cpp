/*
 * Parses a manifest as XML in one forward pass and records where the first execution level lies in
 * its bytes, so that the value can be swapped without rewriting anything else. Reader's methods
 * share one cursor, at_: a parsing method expects it at the start of the part it reads and leaves
 * it just past that part. The encoding is checked first, over the whole text, so the later steps
 * can work byte by byte. The offset and length that readExecutionLevel returns are what
 * withExecutionLevel cuts by, so both calls must get the same bytes. Violations leave through
 * fail() as a ManifestError.
 */
#include "identity/Manifest.h"

#include "Unicode.h"

#include <cstdint>
#include <cstring>
#include <set>

namespace {

const char *const LEVELS[] = {"asInvoker", "highestAvailable", "requireAdministrator"};
const char *const LEVEL_ELEMENT = "requestedExecutionLevel";

// Bytes from 0x80 up count as name characters, so a non-ASCII name passes whole although it is
// read one byte at a time. The encoding check has already refused broken sequences.
bool isNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80; }
bool isNameChar(unsigned char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }


// XML 1.0's Char production.
bool isXmlChar(uint32_t code) {
    // The gaps leave out the other control characters, the surrogates D800 to DFFF, and FFFE and
    // FFFF. The same test serves raw text and numeric references.
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

class Reader {
public:
    explicit Reader(const std::vector<unsigned char> &text) : text_(text) {}

    std::optional<ManifestLevel> read() {
        checkEncoding();
        // The mark passes the encoding check as U+FEFF, but it is neither space nor '<', so it has
        // to be stepped over before the markup is looked at.
        if (startsWith("\xEF\xBB\xBF"))
            at_ += 3;
        // The space test tells the declaration from an instruction such as <?xml-stylesheet ...?>,
        // which misc() then reads as an ordinary one.
        if (startsWith("<?xml") && at_ + 5 < text_.size() && isSpace(text_[at_ + 5]))
            processingInstruction(true);
        misc();
        if (startsWith("<!DOCTYPE"))
            fail("a DOCTYPE is not allowed in a manifest");
        // misc() has consumed the comments and instructions, so a remaining "<!" can only be some
        // other declaration, and "</" closes nothing.
        if (!startsWith("<") || startsWith("</") || startsWith("<!"))
            fail("no root element");
        element();
        misc();
        // The root element may be followed by what misc() skips and by nothing else, so a second
        // root ends here.
        if (at_ != text_.size())
            fail("text after the root element");
        return found_;
    }

private:
    // Counts the newlines before at_, so at_ must stand at the offending place when this is
    // called.
    [[noreturn]] void fail(const std::string &what) const {
        size_t line = 1;
        for (size_t i = 0; i < at_ && i < text_.size(); ++i)
            line += text_[i] == '\n';
        throw ManifestError(what + " (line " + std::to_string(line) + ")");
    }

    bool startsWith(const char *literal) const {
        // The subtraction relies on at_ never passing the end of the text. At the very end the
        // size test fails first, and no byte is touched.
        const size_t length = std::strlen(literal);
        return text_.size() - at_ >= length && std::memcmp(&text_[at_], literal, length) == 0;
    }

    void expect(const char *literal, const char *what) {
        if (!startsWith(literal))
            fail(std::string("expected ") + what);
        at_ += std::strlen(literal);
    }

    // Valid UTF-8 of XML characters only, checked once for the whole text.
    void checkEncoding() {
        for (size_t i = 0; i < text_.size();) {
            const unsigned char lead = text_[i];
            // A length of 0 marks a byte that cannot start a character: a continuation byte (0x80
            // to 0xBF) or 0xF8 and above.
            size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
            if (length == 0 || text_.size() - i < length) {
                at_ = i;
                fail("the manifest is not valid UTF-8");
            }
            // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four
            // bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
            uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
            for (size_t k = 1; k < length; ++k) {
                if ((text_[i + k] & 0xC0) != 0x80) {
                    at_ = i;
                    fail("the manifest is not valid UTF-8");
                }
                code = code << 6 | (text_[i + k] & 0x3F);
            }
            // Indexed by length, the lowest code that needs that many bytes. It refuses overlong
            // forms: C0 80 decodes to 0, below 0x80.
            const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
            if (code < smallest[length] || !isXmlChar(code)) {
                at_ = i;
                fail("the manifest holds a character XML does not allow");
            }
            i += length;
        }
    }

    void skipSpace() {
        while (at_ < text_.size() && isSpace(text_[at_]))
            ++at_;
    }

    std::string name() {
        if (at_ == text_.size() || !isNameStart(text_[at_]))
            fail("expected a name");
        const size_t start = at_;
        while (at_ < text_.size() && isNameChar(text_[at_]))
            ++at_;
        return std::string(text_.begin() + static_cast<ptrdiff_t>(start), text_.begin() + static_cast<ptrdiff_t>(at_));
    }

    // Everything up to the closing literal, which must come.
    void skipPast(const char *closing, const char *what) {
        for (; at_ < text_.size(); ++at_)
            if (startsWith(closing)) {
                at_ += std::strlen(closing);
                return;
            }
        fail(std::string("unterminated ") + what);
    }

    void comment() {
        // Stepping over all of "<!--" first keeps its own dashes from being taken for the end, as
        // in "<!-->".
        at_ += 4;
        for (; at_ < text_.size(); ++at_)
            if (startsWith("--")) {
                if (!startsWith("-->"))
                    fail("\"--\" inside a comment");
                at_ += 3;
                return;
            }
        fail("unterminated comment");
    }

    // declaration: this is the XML declaration, the only place where the
    // target "xml" may stand.
    void processingInstruction(bool declaration = false) {
        at_ += 2;
        const std::string target = name();
        // Setting bit 0x20 folds ASCII capitals to small letters, so "XML" and "Xml" are refused
        // as well.
        if (!declaration && target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
            (target[2] | 0x20) == 'l')
            fail("an XML declaration after the start of the manifest");
        skipPast("?>", "processing instruction");
    }

    // Comments, processing instructions and space between top-level items.
    void misc() {
        for (;;) {
            skipSpace();
            if (startsWith("<!--"))
                comment();
            else if (startsWith("<?"))
                processingInstruction();
            else
                return;
        }
    }

    // A reference after '&': appends its character to out.
    void reference(std::string &out) {
        ++at_;
        if (startsWith("#")) {
            ++at_;
            const bool hex = startsWith("x");
            at_ += hex;
            // For &#x41; the hex digits give 4, then 4 * 16 + 1 = 0x41, and 'A' is appended. The
            // loop stops at the semicolon or at the end of the text, and expect() below tells the
            // two apart.
            uint32_t code = 0;
            size_t digits = 0;
            for (; at_ < text_.size() && text_[at_] != ';'; ++at_, ++digits) {
                const unsigned char c = text_[at_];
                const int value = c >= '0' && c <= '9'               ? c - '0'
                                  : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                : -1;
                if (value < 0 || digits > 8)
                    fail("a bad character reference");
                code = code * (hex ? 16 : 10) + static_cast<uint32_t>(value);
            }
            if (digits == 0 || !isXmlChar(code))
                fail("a bad character reference");
            expect(";", "';' after a character reference");
            appendUtf8(out, code);
            return;
        }
        // The semicolon is part of each name, so "&lt" without one matches nothing and is refused.
        static const struct {
            const char *name;
            char value;
        } ENTITIES[] = {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}};
        for (const auto &entity : ENTITIES)
            if (startsWith(entity.name)) {
                at_ += std::strlen(entity.name);
                out += entity.value;
                return;
            }
        fail("a reference to an undeclared entity");
    }

    // The value has its references resolved, while offset and length cover the raw bytes between
    // the quotes. For level="as&#73;nvoker" the value is the 9 characters of asInvoker, but length
    // is 13, and a replacement has to cut those 13.
    struct Attribute {
        std::string value;
        size_t offset, length;
    };

    Attribute attributeValue() {
        if (at_ == text_.size() || (text_[at_] != '"' && text_[at_] != '\''))
            fail("an attribute value without quotes");
        // Only the same kind of quote closes the value; the other kind is ordinary text inside it.
        const unsigned char quote = text_[at_++];
        Attribute attribute{"", at_, 0};
        while (at_ < text_.size() && text_[at_] != quote) {
            if (text_[at_] == '<')
                fail("'<' in an attribute value");
            if (text_[at_] == '&')
                reference(attribute.value);
            else
                attribute.value += static_cast<char>(text_[at_++]);
        }
        if (at_ == text_.size())
            fail("unterminated attribute value");
        attribute.length = at_ - attribute.offset;
        ++at_;
        return attribute;
    }

    // Drops a namespace prefix, so asmv3:requestedExecutionLevel and the bare name compare equal.
    // The prefix is not resolved to its namespace.
    static std::string localName(const std::string &qualified) {
        const size_t colon = qualified.rfind(':');
        return colon == std::string::npos ? qualified : qualified.substr(colon + 1);
    }

    // An element and everything in it. Nesting is followed with an explicit
    // stack, so that a deep manifest cannot exhaust the packer's own stack.
    void element() {
        std::vector<std::string> open;
        ++at_;
        const std::string root = name();
        if (startTag(root))
            open.push_back(root);
        while (!open.empty()) {
            if (startsWith("</")) {
                at_ += 2;
                // The full name is compared, prefix included, so <a:x> is not closed by </b:x>.
                if (name() != open.back())
                    fail("</" + open.back() + "> expected");
                skipSpace();
                expect(">", "'>'");
                open.pop_back();
            } else if (startsWith("<!--")) {
                comment();
            } else if (startsWith("<![CDATA[")) {
                skipPast("]]>", "CDATA section");
            } else if (startsWith("<?")) {
                processingInstruction();
            } else if (startsWith("<")) {
                ++at_;
                const std::string tag = name();
                if (startTag(tag))
                    open.push_back(tag);
            } else {
                // This branch also takes the end of the text, where text() fails. That is what
                // ends the loop for a document with elements still open.
                text();
            }
        }
    }

    // The rest of a start tag after its name; true unless it was empty (/>).
    bool startTag(const std::string &tag) {
        std::set<std::string> seen;
        for (;;) {
            // An unmoved cursor means that neither space nor the end of the tag followed, as
            // between the two attributes in a="1"b="2".
            const size_t before = at_;
            skipSpace();
            if (startsWith("/>")) {
                at_ += 2;
                return false;
            }
            if (startsWith(">")) {
                ++at_;
                return true;
            }
            if (at_ == before)
                fail("expected space between attributes");
            const std::string attribute = name();
            if (!seen.insert(attribute).second)
                fail("the attribute " + attribute + " given twice");
            skipSpace();
            expect("=", "'=' after an attribute name");
            skipSpace();
            const Attribute value = attributeValue();
            // The first level found wins. Later ones are still parsed as attributes, but their
            // values are neither checked nor recorded. The attribute itself must have no prefix.
            if (attribute == "level" && localName(tag) == LEVEL_ELEMENT && !found_) {
                if (!isExecutionLevel(value.value))
                    fail("the unknown execution level '" + value.value + "'");
                found_ = ManifestLevel{value.value, value.offset, value.length};
            }
        }
    }

    void text() {
        while (at_ < text_.size() && text_[at_] != '<') {
            if (startsWith("]]>"))
                fail("\"]]>\" in text");
            if (text_[at_] == '&') {
                // The character is thrown away; the call is made for its check of the reference
                // and to move the cursor.
                std::string ignored;
                reference(ignored);
            } else {
                ++at_;
            }
        }
        if (at_ == text_.size())
            fail("the document ends inside an element");
    }

    // Held by reference, so the bytes must outlive the Reader. readExecutionLevel uses it as a
    // temporary within one call, and its result holds no pointer into the text.
    const std::vector<unsigned char> &text_;
    size_t at_ = 0;
    std::optional<ManifestLevel> found_;
};

} // namespace

// The comparison is exact and case-sensitive: "asinvoker" is not a level.
bool isExecutionLevel(const std::string &level) {
    for (const char *known : LEVELS)
        if (level == known)
            return true;
    return false;
}

std::optional<ManifestLevel> readExecutionLevel(const std::vector<unsigned char> &manifest) {
    return Reader(manifest).read();
}

// found must come from reading this very manifest, as its offsets are used unchecked. The level
// goes in unescaped, so it must contain no quote, '&' or '<'. Replacing asInvoker (9 bytes) with
// requireAdministrator (20) makes the result 11 bytes longer, and offsets behind the value shift
// with it.
std::vector<unsigned char> withExecutionLevel(const std::vector<unsigned char> &manifest, const ManifestLevel &found,
                                              const std::string &level) {
    std::vector<unsigned char> out(manifest.begin(), manifest.begin() + static_cast<ptrdiff_t>(found.valueOffset));
    out.insert(out.end(), level.begin(), level.end());
    out.insert(out.end(), manifest.begin() + static_cast<ptrdiff_t>(found.valueOffset + found.valueLength),
               manifest.end());
    return out;
}

// The level is placed between the quotes without escaping, so the same limits on its characters
// hold here.
std::vector<unsigned char> minimalManifest(const std::string &level) {
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                             "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
                             "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n"
                             "    <security>\n"
                             "      <requestedPrivileges>\n"
                             "        <requestedExecutionLevel level=\"" +
                             level +
                             "\" uiAccess=\"false\"/>\n"
                             "      </requestedPrivileges>\n"
                             "    </security>\n"
                             "  </trustInfo>\n"
                             "</assembly>\n";
    return std::vector<unsigned char>(text.begin(), text.end());
}
