/*
 * Parses JSON text into a flat tree stored in pre-order: one kind byte and one payload per node,
 * with string text kept in a shared pool. Scalars hold their value in the payload. A container
 * holds the index just past its last descendant and its count of children, so the Mtp4Json views
 * can move between siblings by index without pointers. Numbers are read in the "C" locale. Every
 * malformed input, and every typed read of the wrong kind, throws std::invalid_argument.
 */
#include "descriptors/mtp/mlip4_json.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <stdexcept>

namespace veltrane::mtp4 {

namespace {

// strtod in the "C" locale whatever the process locale is: the decimal point is always '.'.
double c_strtod(const char* text, char** end) {
    // The locale is made once per process by a static initialiser. If newlocale fails, parsing
    // falls back to the process locale's strtod.
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    if (c_locale == static_cast<locale_t>(nullptr)) return std::strtod(text, end);
    return strtod_l(text, end, c_locale);
}

}  // namespace

class Mtp4Parser {
public:
    explicit Mtp4Parser(std::string_view s) : s_(s) {}

    Mtp4Document document() {
        // Every value but the first follows one of , : [ { (a member's key follows { or , and
        // its value :), and every value takes a byte of its own besides its separator, so both
        // these bytes and half the text bound the number of nodes: the arrays are sized once,
        // without the copies of growing, and never beyond 4.5 bytes per byte of text.
        std::size_t bound = 1;
        // Example: "[1,2]" has two such bytes, so bound is 3, which equals its three nodes (the
        // array, 1 and 2).
        for (const char c : s_) bound += c == ',' || c == ':' || c == '[' || c == '{';
        // For "[1,2]" the cap is 5 / 2 + 1 = 3, the same as the separator count. For
        // separator-dense text the cap is the smaller of the two.
        bound = std::min(bound, s_.size() / 2 + 1);
        doc_.kinds_.reserve(bound);
        doc_.payload_.reserve(bound);
        // The top value starts at depth 0, and each nested array or object adds one.
        value(0);
        skip_ws();
        if (pos_ < s_.size()) fail("trailing characters");
        return std::move(doc_);
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
    Mtp4Document doc_;

    // A new node at the end of the tree; its index.
    std::uint32_t add(Mtp4Json::Kind kind) {
        // The check runs before the push, so every node index fits in std::uint32_t and is below
        // its largest value.
        if (doc_.kinds_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) fail("document too large");
        doc_.kinds_.push_back(static_cast<std::uint8_t>(kind));
        // The payload starts zeroed; the caller fills the field that matches the kind.
        doc_.payload_.push_back(Mtp4Document::Payload{0.0});
        return static_cast<std::uint32_t>(doc_.kinds_.size() - 1);
    }
    void close(std::uint32_t container, std::uint32_t count) {
        // Children are appended after their container in pre-order, so the node count at close is
        // the index one past the container's last descendant. This means close must run only after
        // every child has been parsed.
        doc_.payload_[container].span.a = static_cast<std::uint32_t>(doc_.kinds_.size());
        doc_.payload_[container].span.b = count;
    }

    [[noreturn]] void fail(const std::string& detail) const {
        throw std::invalid_argument("invalid MLIP-4 JSON at byte " + std::to_string(pos_) + ": " + detail);
    }
    bool at_end() const { return pos_ >= s_.size(); }
    void skip_ws() {
        while (!at_end()) {
            const char c = s_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }
    void expect(char c) {
        skip_ws();
        if (at_end() || s_[pos_] != c) fail(std::string("expected '") + c + "'");
        ++pos_;
    }

    void value(int depth) {
        skip_ws();
        if (at_end()) fail("unexpected end of input");
        const char c = s_[pos_];
        if (c == '"') {
            string();
            return;
        }
        if (c == '[' || c == '{') {
            // The depth is checked before recursing, which bounds how deeply value, array and
            // object can recurse on hostile nesting.
            if (depth >= max_json_depth) {
                fail("arrays and objects nested deeper than " + std::to_string(max_json_depth) + " levels");
            }
            if (c == '[') {
                array(depth + 1);
            } else {
                object(depth + 1);
            }
            return;
        }
        if (c == 't') return literal("true", Mtp4Json::boolean_kind, true);
        if (c == 'f') return literal("false", Mtp4Json::boolean_kind, false);
        if (c == 'n') return literal("null", Mtp4Json::null, false);
        number();
    }

    void literal(std::string_view word, Mtp4Json::Kind kind, bool b) {
        if (s_.substr(pos_, word.size()) != word) fail("invalid literal");
        pos_ += word.size();
        const std::uint32_t self = add(kind);
        // A boolean keeps 1 or 0 in span.a, and null keeps 0.
        doc_.payload_[self].span.a = b ? 1 : 0;
    }

    void array(int depth) {
        ++pos_;  // '['
        const std::uint32_t self = add(Mtp4Json::array);
        std::uint32_t count = 0;
        skip_ws();
        // An empty array is accepted only here. In "[1,]" the value after the comma sees ']',
        // falls through to number(), and fails with "expected a number".
        if (!at_end() && s_[pos_] == ']') {
            ++pos_;
            close(self, count);
            return;
        }
        for (;;) {
            value(depth);
            ++count;
            skip_ws();
            if (!at_end() && s_[pos_] == ']') {
                ++pos_;
                close(self, count);
                return;
            }
            expect(',');
        }
    }

    // Members as key and value nodes in document order; a repeated key is kept in the tree but
    // never found (lookups take the first occurrence).
    void object(int depth) {
        ++pos_;  // '{'
        // Each member appends a key string node and then its value, so the count is of members,
        // not nodes. find relies on this key-then-value layout.
        const std::uint32_t self = add(Mtp4Json::object);
        std::uint32_t count = 0;
        skip_ws();
        if (!at_end() && s_[pos_] == '}') {
            ++pos_;
            close(self, count);
            return;
        }
        for (;;) {
            skip_ws();
            // string() fails unless the next byte is '"', so a non-string key is rejected.
            string();
            expect(':');
            value(depth);
            ++count;
            skip_ws();
            if (!at_end() && s_[pos_] == '}') {
                ++pos_;
                close(self, count);
                return;
            }
            expect(',');
        }
    }

    // A string node; its text (escapes resolved) is appended to the pool.
    void string() {
        if (at_end() || s_[pos_] != '"') fail("expected '\"'");
        ++pos_;
        std::string& out = doc_.pool_;
        // The node stores an offset and length into the pool. Because escapes are resolved, the
        // length can be shorter than the quoted source.
        const std::size_t offset = out.size();
        for (;;) {
            if (at_end()) fail("unterminated string");
            const char c = s_[pos_++];
            if (c == '"') {
                // The pool size is checked before the offset and length are narrowed to
                // std::uint32_t.
                if (out.size() > std::numeric_limits<std::uint32_t>::max()) fail("document too large");
                const std::uint32_t self = add(Mtp4Json::string_kind);
                doc_.payload_[self].span.a = static_cast<std::uint32_t>(offset);
                doc_.payload_[self].span.b = static_cast<std::uint32_t>(out.size() - offset);
                return;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_end()) fail("unterminated string escape");
            const char e = s_[pos_++];
            switch (e) {
                case '"': case '/': case '\\': out.push_back(e); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u':
                    // Code points are never needed by the reader: the four digits are skipped.
                    if (s_.size() - pos_ < 4) fail("short unicode escape");
                    pos_ += 4;
                    out.push_back('?');
                    break;
                default: fail("invalid string escape");
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }
    void digits() {
        while (!at_end() && digit(s_[pos_])) ++pos_;
    }

    void number() {
        // The scan only finds the extent of the number, and strtod decides its validity. For
        // example, "-" moves pos_ past the sign, but strtod consumes nothing, so end does not
        // reach the text's end and the number is rejected.
        const std::size_t start = pos_;
        if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        digits();
        if (!at_end() && s_[pos_] == '.') {
            ++pos_;
            digits();
        }
        if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            digits();
        }
        if (pos_ == start) fail("expected a number");
        const std::string text(s_.substr(start, pos_ - start));
        char* end = nullptr;
        const double v = c_strtod(text.c_str(), &end);
        // An overflowing number such as 1e999 parses to infinity and is rejected here, so every
        // stored number is finite.
        if (end != text.c_str() + text.size() || !std::isfinite(v)) fail("invalid number");
        const std::uint32_t self = add(Mtp4Json::number_kind);
        doc_.payload_[self].number = v;
    }
};

namespace {

[[noreturn]] void value_error(const char* what) {
    throw std::invalid_argument(std::string("MLIP-4 JSON value is not ") + what);
}

}  // namespace

Mtp4Json::Kind Mtp4Json::kind() const { return doc_->kind(index_); }

std::uint32_t Mtp4Json::size() const {
    const Kind k = kind();
    // Scalars report size 0. For objects, the size counts members.
    return k == array || k == object ? doc_->payload(index_).span.b : 0;
}

Mtp4Json Mtp4Json::item(std::uint32_t i) const {
    // The first child sits directly after its container. Each step calls after to move past one
    // item, so reaching item i costs i steps.
    std::uint32_t at = index_ + 1;
    for (; i > 0; --i) at = doc_->after(at);
    return {*doc_, at};
}

Mtp4Json::Items::iterator& Mtp4Json::Items::iterator::operator++() {
    index_ = doc_->after(index_);
    --left_;
    return *this;
}

Mtp4Json::Items Mtp4Json::elements() const {
    // Only arrays yield elements. An object, or any scalar, gives an empty range starting at
    // index_ + 1.
    return kind() == array ? Items(*doc_, index_ + 1, doc_->payload(index_).span.b) : Items(*doc_, index_ + 1, 0);
}

std::optional<Mtp4Json> Mtp4Json::find(std::string_view name) const {
    if (kind() != object) return std::nullopt;
    std::uint32_t key = index_ + 1;
    for (std::uint32_t m = 0; m < doc_->payload(index_).span.b; ++m) {
        // The value node sits right after its key, and after(key + 1) moves past that value to the
        // next key. Because the scan stops at the first match, a repeated key is never found.
        if (doc_->text(key) == name) return Mtp4Json(*doc_, key + 1);  // the first occurrence
        key = doc_->after(key + 1);
    }
    return std::nullopt;
}

Mtp4Json Mtp4Json::member(std::string_view name) const {
    const std::optional<Mtp4Json> m = find(name);
    if (!m) throw std::invalid_argument("MLIP-4 JSON is missing key '" + std::string(name) + "'");
    return *m;
}

double Mtp4Json::as_finite() const {
    if (kind() != number_kind || !std::isfinite(doc_->payload(index_).number)) value_error("a finite number");
    return doc_->payload(index_).number;
}

std::int32_t Mtp4Json::as_int() const {
    const double v = as_finite();
    const double r = std::round(v);  // halves away from zero
    // r != v rejects any fraction. For example, 2.5 rounds to 3 and fails, while 3.0 passes. The
    // bounds are the exact std::int32_t limits.
    if (r != v || r < -2147483648.0 || r > 2147483647.0) value_error("an integer");
    return static_cast<std::int32_t>(r);
}

std::string_view Mtp4Json::as_string() const {
    if (kind() != string_kind) value_error("a string");
    return doc_->text(index_);
}

bool Mtp4Json::as_bool() const {
    if (kind() != boolean_kind) value_error("a boolean");
    return doc_->payload(index_).span.a != 0;
}

// The returned document owns all nodes and text, and the Mtp4Json views made from it refer back to
// it through doc_.
Mtp4Document parse_mlip4_json(std::string_view text) { return Mtp4Parser(text).document(); }

}  // namespace veltrane::mtp4
