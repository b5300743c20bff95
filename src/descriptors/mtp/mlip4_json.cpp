#include "descriptors/mtp/mlip4_json.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <stdexcept>

namespace veltrane::mtp4 {

namespace {

// strtod in the "C" locale whatever the process locale is: the decimal point is always '.'.
double c_strtod(const char* text, char** end) {
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    if (c_locale == static_cast<locale_t>(nullptr)) return std::strtod(text, end);
    return strtod_l(text, end, c_locale);
}

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    Mtp4Json document() {
        Mtp4Json v = value(0);
        skip_ws();
        if (pos_ < s_.size()) fail("trailing characters");
        return v;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;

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

    Mtp4Json value(int depth) {
        skip_ws();
        if (at_end()) fail("unexpected end of input");
        const char c = s_[pos_];
        if (c == '"') {
            Mtp4Json v;
            v.kind = Mtp4Json::string_kind;
            v.text = string();
            return v;
        }
        if (c == '[' || c == '{') {
            if (depth >= max_json_depth) {
                fail("arrays and objects nested deeper than " + std::to_string(max_json_depth) + " levels");
            }
            return c == '[' ? array(depth + 1) : object(depth + 1);
        }
        if (c == 't') return literal("true", Mtp4Json::boolean_kind, true);
        if (c == 'f') return literal("false", Mtp4Json::boolean_kind, false);
        if (c == 'n') return literal("null", Mtp4Json::null, false);
        return number();
    }

    Mtp4Json literal(std::string_view word, Mtp4Json::Kind kind, bool b) {
        if (s_.substr(pos_, word.size()) != word) fail("invalid literal");
        pos_ += word.size();
        Mtp4Json v;
        v.kind = kind;
        v.boolean = b;
        return v;
    }

    Mtp4Json array(int depth) {
        ++pos_;  // '['
        Mtp4Json v;
        v.kind = Mtp4Json::array;
        skip_ws();
        if (!at_end() && s_[pos_] == ']') {
            ++pos_;
            return v;
        }
        for (;;) {
            v.items.push_back(value(depth));
            skip_ws();
            if (!at_end() && s_[pos_] == ']') {
                ++pos_;
                return v;
            }
            expect(',');
        }
    }

    Mtp4Json object(int depth) {
        ++pos_;  // '{'
        Mtp4Json v;
        v.kind = Mtp4Json::object;
        skip_ws();
        if (!at_end() && s_[pos_] == '}') {
            ++pos_;
            return v;
        }
        for (;;) {
            skip_ws();
            std::string key = string();
            expect(':');
            v.members.emplace_back(std::move(key), value(depth));
            skip_ws();
            if (!at_end() && s_[pos_] == '}') {
                ++pos_;
                break;
            }
            expect(',');
        }
        // Byte-wise key order; the stable sort keeps repeated keys in document order, so the
        // first occurrence survives.
        std::stable_sort(v.members.begin(), v.members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        v.members.erase(std::unique(v.members.begin(), v.members.end(),
                                    [](const auto& a, const auto& b) { return a.first == b.first; }),
                        v.members.end());
        return v;
    }

    std::string string() {
        if (at_end() || s_[pos_] != '"') fail("expected '\"'");
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end()) fail("unterminated string");
            const char c = s_[pos_++];
            if (c == '"') return out;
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

    Mtp4Json number() {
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
        if (end != text.c_str() + text.size() || !std::isfinite(v)) fail("invalid number");
        Mtp4Json out;
        out.kind = Mtp4Json::number_kind;
        out.number = v;
        return out;
    }
};

[[noreturn]] void value_error(const char* what) {
    throw std::invalid_argument(std::string("MLIP-4 JSON value is not ") + what);
}

}  // namespace

const Mtp4Json* Mtp4Json::find(std::string_view name) const {
    if (kind != object) return nullptr;
    auto it = std::lower_bound(members.begin(), members.end(), name,
                               [](const auto& m, std::string_view n) { return std::string_view(m.first) < n; });
    return it != members.end() && it->first == name ? &it->second : nullptr;
}

const Mtp4Json& Mtp4Json::member(std::string_view name) const {
    const Mtp4Json* m = find(name);
    if (m == nullptr) throw std::invalid_argument("MLIP-4 JSON is missing key '" + std::string(name) + "'");
    return *m;
}

double Mtp4Json::as_finite() const {
    if (kind != number_kind || !std::isfinite(number)) value_error("a finite number");
    return number;
}

std::int32_t Mtp4Json::as_int() const {
    const double v = as_finite();
    const double r = std::round(v);  // halves away from zero
    if (r != v || r < -2147483648.0 || r > 2147483647.0) value_error("an integer");
    return static_cast<std::int32_t>(r);
}

const std::string& Mtp4Json::as_string() const {
    if (kind != string_kind) value_error("a string");
    return text;
}

bool Mtp4Json::as_bool() const {
    if (kind != boolean_kind) value_error("a boolean");
    return boolean;
}

const std::vector<Mtp4Json>& Mtp4Json::elements() const {
    static const std::vector<Mtp4Json> none;
    return kind == array ? items : none;
}

Mtp4Json parse_mlip4_json(std::string_view text) { return Parser(text).document(); }

}  // namespace veltrane::mtp4
