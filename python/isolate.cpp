// python/isolate.cpp: the call records' writer and answer reader, and the lazily built
// child-interpreter pool.
#include "python/isolate.h"
#include "python/site.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <csignal>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/unicode.h"
#include "sandbox/code_dir.h"
#include "sandbox/nofollow.h"
#include "sandbox/pool.h"
#include "sandbox/spawn.h"

namespace qm::py {

// Writes the keys in a fixed order: module, qualname and args always, then lists, values, attempt,
// traceparent and key only when they are present or non-empty. For example, module "m", qualname
// "f" and one argument x = "1" give an object with just those three keys, and args holds {"x":
// "1"}.
expected<std::string, json::JsonError> write_call_request(const CallRequest &request) {
    std::string out;
    out.reserve(128);
    json::Writer w(out, json::Layout::Compact);
    w.begin_object();
    w.key("module");
    w.string(request.module);
    w.key("qualname");
    w.string(request.qualname);
    w.key("args");
    w.begin_object();
    for (const auto &[name, value] : request.args) {
        w.key(name);
        w.string(value);
    }
    w.end_object();
    if (!request.lists.empty()) {
        w.key("lists");
        w.begin_object();
        for (const auto &[name, values] : request.lists) {
            w.key(name);
            w.begin_array();
            for (const auto &value : values)
                w.string(value);
            w.end_array();
        }
        w.end_object();
    }
    if (!request.values.empty()) {
        w.key("values");
        w.begin_object();
        for (const auto &[name, value] : request.values) {
            w.key(name);
            // Each value is already JSON text, as argument_values makes it through json_text. It
            // is spliced in raw, not quoted as a string.
            w.raw(value);
        }
        w.end_object();
    }
    if (request.attempt) {
        w.key("attempt");
        w.begin_object();
        w.key("number");
        w.number(request.attempt->number);
        w.key("reasons");
        w.begin_array();
        for (const auto &reason : request.attempt->reasons)
            w.string(reason);
        w.end_array();
        w.end_object();
    }
    if (!request.traceparent.empty()) {
        w.key("traceparent");
        w.string(request.traceparent);
    }
    if (!request.key.empty()) {
        w.key("key");
        w.string(request.key);
    }
    w.end_object();
    // The writer's fault is checked once, after the last write. A fault in any earlier write ends
    // up here, and the partial text in `out` is dropped.
    if (w.error())
        return unexpected(*w.error());
    return out;
}

namespace {

// A JSON value met where another was expected, described for "invalid type: {}, expected {}".
std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = decode_utf8(text, pos).value_or(U'\uFFFD');
        switch (c) {
        case U'"':
            out += "\\\"";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'\n':
            out += "\\n";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F)
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
            else
                append_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

// A streaming reader of the answer line: the records are read as they are scanned, so the
// first fault in reading order is the one reported, with where it stopped.
class AnswerReader {
public:
    explicit AnswerReader(std::string_view text) : text_(text) {}

    expected<Answer, AnswerError> read() {
        auto answer = answer_value();
        if (!answer)
            return answer;
        skip_blanks();
        if (pos_ < text_.size()) {
            ++pos_;
            return unexpected(fail("trailing characters"));
        }
        return answer;
    }

private:
    static constexpr int MAX_DEPTH = 128;

    AnswerError fail(std::string_view what) const {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < pos_; ++i)
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        return AnswerError{fmt::format("{} at line {} column {}", what, line, pos_ - line_start)};
    }

    void skip_blanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }
    // The next byte after blanks, not consumed; none at the end.
    std::optional<char> peek() {
        skip_blanks();
        if (pos_ == text_.size())
            return std::nullopt;
        return text_[pos_];
    }

    // Moves a successful read into `slot` or forwards its error, so that pair's element readers
    // can all return expected<void>.
    template <class T>
    static expected<void, AnswerError> store(expected<T, AnswerError> read, T &slot) {
        if (!read)
            return unexpected(std::move(read).error());
        slot = std::move(*read);
        return {};
    }

    // Each successful enter is matched by a --depth_ on its caller's success path. Any error ends
    // the whole read, so failure paths skip the decrement.
    expected<void, AnswerError> enter() {
        if (++depth_ > MAX_DEPTH)
            return unexpected(fail("recursion limit exceeded"));
        return {};
    }

    // ---- the records ----

    expected<Answer, AnswerError> answer_value() {
        const auto c = peek();
        if (!c)
            return unexpected(fail("EOF while parsing a value"));
        if (*c == '{')
            return answer_object();
        if (*c == '[')
            return answer_array();
        return unexpected_value("struct Answer");
    }

    // Unknown keys are skipped, though their values are still fully checked. Both ok and error may
    // be absent, which leaves an empty Answer for result_of_reply to report.
    expected<Answer, AnswerError> answer_object() {
        ++pos_;
        QM_CHECK(enter());
        Answer answer;
        bool seen_ok = false;
        bool seen_error = false;
        // Only ok and error are refused when repeated. Any other key given twice is skipped each
        // time.
        const auto claim = [&](const std::string &key) -> expected<void, AnswerError> {
            if ((key == "ok" && seen_ok) || (key == "error" && seen_error))
                return unexpected(fail(fmt::format("duplicate field `{}`", key)));
            return {};
        };
        QM_CHECK(members(claim, [&](const std::string &key) -> expected<void, AnswerError> {
            if (key == "ok") {
                seen_ok = true;
                QM_TRY(answer.ok, optional_string());
            } else if (key == "error") {
                seen_error = true;
                QM_TRY(answer.error, optional_failure());
            } else {
                QM_CHECK(skip_value());
            }
            return {};
        }));
        --depth_;
        return answer;
    }

    // The array form is exactly [ok, error], and either element may be null.
    expected<Answer, AnswerError> answer_array() {
        ++pos_;
        QM_CHECK(enter());
        Answer answer;
        QM_CHECK(pair(
            "struct Answer with 2 elements", [&] { return store(optional_string(), answer.ok); },
            [&] { return store(optional_failure(), answer.error); }));
        --depth_;
        return answer;
    }

    // A failure is null, an object, or a two-element array. Each form is chosen by its first
    // non-blank byte.
    expected<std::optional<Failure>, AnswerError> optional_failure() {
        const auto c = peek();
        if (c == 'n') {
            QM_CHECK(literal("null"));
            return std::nullopt;
        }
        if (c == '{')
            return failure_object();
        if (c == '[')
            return failure_array();
        if (!c)
            return unexpected(fail("EOF while parsing a value"));
        return unexpected_value("struct Failure");
    }

    // type and message must be strings, and null is refused as an invalid type. trace may be
    // missing or null, and then becomes an empty string. The missing-field checks run after the
    // closing brace, so their position is past the object.
    expected<Failure, AnswerError> failure_object() {
        ++pos_;
        QM_CHECK(enter());
        std::optional<std::string> type;
        std::optional<std::string> message;
        std::optional<std::string> trace;
        // A separate flag is needed because a null trace leaves `trace` empty, so the optional
        // alone cannot tell that the key was already read.
        bool seen_trace = false;
        const auto claim = [&](const std::string &key) -> expected<void, AnswerError> {
            if ((key == "type" && type) || (key == "message" && message) ||
                (key == "trace" && seen_trace))
                return unexpected(fail(fmt::format("duplicate field `{}`", key)));
            return {};
        };
        QM_CHECK(members(claim, [&](const std::string &key) -> expected<void, AnswerError> {
            if (key == "type" || key == "message") {
                // Picks which optional takes the string. Its has-value state is also what claim
                // uses to refuse a repeated key.
                auto &slot = key == "type" ? type : message;
                QM_TRY(slot, required_string());
            } else if (key == "trace") {
                seen_trace = true;
                QM_TRY(trace, optional_string());
            } else {
                QM_CHECK(skip_value());
            }
            return {};
        }));
        --depth_;
        if (!type)
            return unexpected(fail("missing field `type`"));
        if (!message)
            return unexpected(fail("missing field `message`"));
        return Failure{std::move(*type), std::move(*message), std::move(trace).value_or("")};
    }

    // The array form carries only type and message, so the failure's trace stays
    // default-constructed.
    expected<Failure, AnswerError> failure_array() {
        ++pos_;
        QM_CHECK(enter());
        Failure failure;
        QM_CHECK(pair(
            "struct Failure with 2 elements",
            [&] { return store(required_string(), failure.type); },
            [&] { return store(required_string(), failure.message); }));
        --depth_;
        return failure;
    }

    expected<std::optional<std::string>, AnswerError> optional_string() {
        // Any value starting with 'n' must be the whole literal null. For example, "nul" at the
        // end of the text fails with an EOF error rather than a type error.
        if (peek() == 'n') {
            QM_CHECK(literal("null"));
            return std::nullopt;
        }
        return required_string();
    }

    expected<std::string, AnswerError> required_string() {
        const auto c = peek();
        if (c == '"') {
            ++pos_;
            return string_body();
        }
        if (!c)
            return unexpected(fail("EOF while parsing a value"));
        return unexpected_value("a string");
    }

    // An array of exactly two elements, read by `first` and `second`; the '[' is consumed.
    template <class First, class Second>
    expected<void, AnswerError> pair(std::string_view expected_text, First first, Second second) {
        // Consumes the ']' so the column points past it. `n` counts the elements read: "[null]" as
        // an Answer gives "invalid length 1, expected struct Answer with 2 elements".
        const auto short_by = [&](int n) {
            ++pos_;
            return unexpected(
                fail(fmt::format("invalid length {}, expected {}", n, expected_text)));
        };
        if (peek() == ']')
            return short_by(0);
        QM_CHECK(first());
        QM_CHECK(after_element());
        if (peek() == ']')
            return short_by(1);
        QM_CHECK(second());
        const auto c = peek();
        if (c == ']') {
            ++pos_;
            return {};
        }
        if (!c)
            return unexpected(fail("EOF while parsing a list"));
        // A comma after the second element means either a third element or a trailing comma. Both
        // are refused below.
        ++pos_;
        if (*c != ',')
            return unexpected(fail("trailing characters"));
        // A third element, or a comma closing the list: reported just past what follows the
        // comma.
        const auto next = peek();
        if (next)
            ++pos_;
        return unexpected(fail(next == ']' ? "trailing comma" : "trailing characters"));
    }

    // After an element of an array: a comma before the next element, or the closing bracket
    // (not consumed).
    expected<void, AnswerError> after_element() {
        // A comma followed at once by ']' is refused as a trailing comma. A ']' is left for the
        // caller, which decides whether the list may end there.
        const auto c = peek();
        if (!c)
            return unexpected(fail("EOF while parsing a list"));
        if (*c == ']')
            return {};
        ++pos_;
        if (*c != ',')
            return unexpected(fail("expected `,` or `]`"));
        if (peek() == ']') {
            ++pos_;
            return unexpected(fail("trailing comma"));
        }
        return {};
    }

    // The members of an object whose '{' is consumed, through the closing '}': `claim` is
    // asked about each unescaped key as soon as it is read (a member given twice is refused
    // there, before its colon), then `member` reads its value.
    template <class Claim, class Member>
    expected<void, AnswerError> members(Claim claim, Member member) {
        // An empty object is accepted at once. Otherwise each round reads a quoted key, claim, a
        // colon, the value, then ',' or '}'. A ',' directly followed by '}' is refused as a
        // trailing comma.
        auto c = peek();
        if (c == '}') {
            ++pos_;
            return {};
        }
        while (true) {
            if (!c)
                return unexpected(fail("EOF while parsing an object"));
            ++pos_;
            if (*c != '"')
                return unexpected(fail("key must be a string"));
            QM_TRY(auto key, string_body());
            // Blanks are skipped before claim, so a duplicate key is reported at the first
            // non-blank byte after it.
            skip_blanks();
            QM_CHECK(claim(key));
            c = peek();
            if (!c)
                return unexpected(fail("EOF while parsing an object"));
            ++pos_;
            if (*c != ':')
                return unexpected(fail("expected `:`"));
            QM_CHECK(member(key));
            c = peek();
            if (!c)
                return unexpected(fail("EOF while parsing an object"));
            ++pos_;
            if (*c == '}')
                return {};
            if (*c != ',')
                return unexpected(fail("expected `,` or `}`"));
            c = peek();
            if (c == '}') {
                ++pos_;
                return unexpected(fail("trailing comma"));
            }
        }
    }

    // ---- JSON values ----

    // Reads the value at the cursor, which is not what `expected_text` asks for, and fails
    // with "invalid type: {what it is}, expected {expected_text}" (or the value's own syntax
    // error).
    unexpected<AnswerError> unexpected_value(std::string_view expected_text) {
        // A list or an object is named from its first character, which is not read: reading
        // stops before it.
        if (const auto c = peek(); c == '[' || c == '{')
            return unexpected(fail(fmt::format("invalid type: {}, expected {}",
                                               *c == '[' ? "sequence" : "map", expected_text)));
        // Any other value is read to be named, so reading stops after it.
        auto found = scalar_or_container();
        // A syntax error inside the value, such as a bad number, is reported instead of the type
        // mismatch.
        if (!found)
            return unexpected(std::move(found).error());
        return unexpected(
            fail(fmt::format("invalid type: {}, expected {}", *found, expected_text)));
    }

    // Reads one value; gives how "invalid type" names it.
    expected<std::string, AnswerError> scalar_or_container() {
        // Literals are checked in full, strings are decoded so they can be shown, and containers
        // are skipped whole. Any other first byte is consumed and refused as "expected value".
        const auto c = peek();
        if (!c)
            return unexpected(fail("EOF while parsing a value"));
        switch (*c) {
        case 'n':
            QM_CHECK(literal("null"));
            return "null";
        case 't':
            QM_CHECK(literal("true"));
            return "boolean `true`";
        case 'f':
            QM_CHECK(literal("false"));
            return "boolean `false`";
        case '"': {
            ++pos_;
            QM_TRY(auto text, string_body());
            return describe_string(text);
        }
        case '[':
        case '{':
            QM_CHECK(skip_value());
            return *c == '[' ? "sequence" : "map";
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9'))
                return number();
            // Consumed so the error column points just past the offending byte.
            ++pos_;
            return unexpected(fail("expected value"));
        }
    }

    // Containers are walked element by element under the same depth limit. Anything else is read
    // through scalar_or_container, whose description is thrown away.
    expected<void, AnswerError> skip_value() {
        const auto c = peek();
        if (c == '[') {
            ++pos_;
            QM_CHECK(enter());
            if (peek() == ']') {
                ++pos_;
            } else {
                while (true) {
                    QM_CHECK(skip_value());
                    QM_CHECK(after_element());
                    if (peek() == ']') {
                        ++pos_;
                        break;
                    }
                }
            }
            --depth_;
            return {};
        }
        if (c == '{') {
            ++pos_;
            QM_CHECK(enter());
            // Keys of a skipped object are not claimed, so repeats inside it are allowed.
            const auto any = [](const std::string &) -> expected<void, AnswerError> { return {}; };
            QM_CHECK(members(any, [&](const std::string &) { return skip_value(); }));
            --depth_;
            return {};
        }
        QM_CHECK(scalar_or_container());
        return {};
    }

    expected<void, AnswerError> literal(std::string_view word) {
        for (const char expected_char : word) {
            if (pos_ == text_.size())
                return unexpected(fail("EOF while parsing a value"));
            if (text_[pos_++] != expected_char)
                return unexpected(fail("expected ident"));
        }
        return {};
    }

    // A number's description: "integer `5`" or "floating point `1.5`".
    expected<std::string, AnswerError> number() {
        // The grammar is: an optional minus, then either a lone 0 or a run of digits, then an
        // optional fraction and an optional signed exponent. "01" is refused after consuming the
        // second digit.
        const std::size_t start = pos_;
        const auto digit = [&] {
            return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
        };
        const auto digits = [&]() -> expected<void, AnswerError> {
            if (pos_ == text_.size())
                return unexpected(fail("EOF while parsing a value"));
            if (!digit()) {
                ++pos_;
                return unexpected(fail("invalid number"));
            }
            while (digit())
                ++pos_;
            return {};
        };
        // The caller saw '-' or a digit here, so the cursor is known to be in range.
        if (text_[pos_] == '-')
            ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '0') {
            ++pos_;
            if (digit()) {
                ++pos_;
                return unexpected(fail("invalid number"));
            }
        } else {
            QM_CHECK(digits());
        }
        bool integral = true;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            integral = false;
            QM_CHECK(digits());
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            integral = false;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
                ++pos_;
            QM_CHECK(digits());
        }
        const std::string literal_text(text_.substr(start, pos_ - start));
        // Negative integers are parsed as int64 and others as uint64. One that overflows its type
        // falls through and is described as a double.
        if (integral) {
            std::int64_t value = 0;
            const auto *first = literal_text.data();
            const auto *last = first + literal_text.size();
            if (literal_text[0] == '-') {
                if (std::from_chars(first, last, value).ec == std::errc())
                    return fmt::format("integer `{}`", value);
            } else {
                std::uint64_t unsigned_value = 0;
                if (std::from_chars(first, last, unsigned_value).ec == std::errc())
                    return fmt::format("integer `{}`", unsigned_value);
            }
        }
        // Fractions, exponents and overflowing integers end up here. 1e2 becomes floating point
        // `100.0`, and 1e400 is refused because strtod gives infinity.
        const double value = std::strtod(literal_text.c_str(), nullptr);
        if (!std::isfinite(value))
            return unexpected(fail("number out of range"));
        std::string shown = fmt::format("{}", value);
        // A whole-valued double formats without a point, so ".0" is added to keep it reading as a
        // float, as in 100 becoming 100.0.
        if (shown.find_first_of(".e") == std::string::npos)
            shown += ".0";
        return fmt::format("floating point `{}`", shown);
    }

    // The text of a string whose opening quote is consumed, through its closing quote.
    expected<std::string, AnswerError> string_body() {
        // ASCII bytes are copied as they are, escapes are decoded, and non-ASCII bytes must form
        // valid UTF-8 and are copied unchanged. A raw control byte below 0x20 is refused, and the
        // cursor moves past it.
        std::string out;
        while (true) {
            if (pos_ == text_.size())
                return unexpected(fail("EOF while parsing a string"));
            const auto byte = static_cast<unsigned char>(text_[pos_]);
            if (byte == '"') {
                ++pos_;
                return out;
            }
            if (byte < 0x20) {
                ++pos_;
                return unexpected(fail("control character (\\u0000-\\u001F) found while parsing "
                                       "a string"));
            }
            if (byte == '\\') {
                ++pos_;
                QM_CHECK(escape(out));
                continue;
            }
            if (byte < 0x80) {
                out += static_cast<char>(byte);
                ++pos_;
                continue;
            }
            const std::size_t start = pos_;
            // The bytes between `start` and the advanced cursor are copied exactly as they
            // appeared.
            if (!decode_utf8(text_, pos_))
                return unexpected(fail("invalid unicode code point"));
            out.append(text_.substr(start, pos_ - start));
        }
    }

    expected<void, AnswerError> escape(std::string &out) {
        if (pos_ == text_.size())
            return unexpected(fail("EOF while parsing a string"));
        const char c = text_[pos_++];
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return {};
        case 'b':
            out += '\b';
            return {};
        case 'f':
            out += '\f';
            return {};
        case 'n':
            out += '\n';
            return {};
        case 'r':
            out += '\r';
            return {};
        case 't':
            out += '\t';
            return {};
        case 'u':
            break;
        default:
            return unexpected(fail("invalid escape"));
        }
        QM_TRY(char32_t unit, hex4());
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return unexpected(fail("lone leading surrogate in hex escape"));
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                // Text that ends right after the high surrogate, or after a lone backslash, is an
                // EOF. Any other follower is an unexpected end of the escape.
                if (pos_ == text_.size() || (pos_ + 1 == text_.size() && text_[pos_] == '\\'))
                    return unexpected(fail("EOF while parsing a string"));
                return unexpected(fail("unexpected end of hex escape"));
            }
            pos_ += 2;
            QM_TRY(char32_t low, hex4());
            if (low < 0xDC00 || low > 0xDFFF)
                return unexpected(fail("lone leading surrogate in hex escape"));
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        return {};
    }

    // Reads exactly four digits in either case, most significant first, so "00e9" gives 0xE9. A
    // non-hex byte is consumed and refused.
    expected<char32_t, AnswerError> hex4() {
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ == text_.size())
                return unexpected(fail("EOF while parsing a string"));
            const char c = text_[pos_++];
            int digit = 0;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return unexpected(fail("invalid escape"));
            value = value * 16 + static_cast<char32_t>(digit);
        }
        return value;
    }

    // A view only: the text must outlive the reader. read_answer passes a view into its argument
    // and uses the reader as a temporary.
    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

} // namespace

// White space around the line is trimmed first, so error positions count from the trimmed text.
expected<Answer, AnswerError> read_answer(std::string_view line) {
    return AnswerReader(trim_white_space(line)).read();
}

// ---- a call's arguments and outcome ----

std::map<std::string, std::string> argument_map(const cbor::Value &args) {
    // Keeps only pairs whose key and value are both text. A non-map gives an empty map, and a
    // later duplicate key replaces an earlier one. Together with argument_lists and
    // argument_values, this splits a call's text-keyed arguments by value kind.
    std::map<std::string, std::string> out;
    if (!args.is(cbor::Kind::Map))
        return out;
    for (const auto &[key, value] : args.as_map())
        if (key.is(cbor::Kind::Text) && value.is(cbor::Kind::Text))
            out.insert_or_assign(key.as_text(), value.as_text());
    return out;
}

namespace {

// True for an empty array, so an empty list goes to argument_lists rather than argument_values.
bool all_texts(const cbor::Value &value) {
    return std::all_of(value.as_array().begin(), value.as_array().end(),
                       [](const cbor::Value &item) { return item.is(cbor::Kind::Text); });
}

// Text keys are kept and other keys dropped. Integers are cast to int64. Any kind not listed
// becomes JSON null.
nlohmann::json json_of(const cbor::Value &value) {
    switch (value.kind()) {
    case cbor::Kind::Text:
        return value.as_text();
    case cbor::Kind::Integer:
        return static_cast<std::int64_t>(value.as_int());
    case cbor::Kind::Float:
        return value.as_float();
    case cbor::Kind::Bool:
        return value.as_bool();
    case cbor::Kind::Array: {
        nlohmann::json out = nlohmann::json::array();
        for (const cbor::Value &item : value.as_array())
            out.push_back(json_of(item));
        return out;
    }
    case cbor::Kind::Map: {
        nlohmann::json out = nlohmann::json::object();
        for (const auto &[key, item] : value.as_map())
            if (key.is(cbor::Kind::Text))
                out[key.as_text()] = json_of(item);
        return out;
    }
    default:
        return nullptr;
    }
}

} // namespace

std::string json_text(const cbor::Value &value) {
    // The output is compact, and non-ASCII text is not escaped. Invalid UTF-8 is replaced rather
    // than thrown on.
    return json_of(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::map<std::string, std::vector<std::string>> argument_lists(const cbor::Value &args) {
    std::map<std::string, std::vector<std::string>> out;
    if (!args.is(cbor::Kind::Map))
        return out;
    for (const auto &[key, value] : args.as_map()) {
        if (!key.is(cbor::Kind::Text) || !value.is(cbor::Kind::Array) || !all_texts(value))
            continue;
        std::vector<std::string> texts;
        for (const auto &item : value.as_array())
            texts.push_back(item.as_text());
        out.insert_or_assign(key.as_text(), std::move(texts));
    }
    return out;
}

// Takes every text-keyed argument that is neither text nor an all-text array, as JSON text. {"n":
// 3, "s": "x", "l": ["a"], "m": [1]} gives n = "3" and m = "[1]".
std::map<std::string, std::string> argument_values(const cbor::Value &args) {
    std::map<std::string, std::string> out;
    if (!args.is(cbor::Kind::Map))
        return out;
    for (const auto &[key, value] : args.as_map()) {
        if (!key.is(cbor::Kind::Text) || value.is(cbor::Kind::Text) ||
            (value.is(cbor::Kind::Array) && all_texts(value)))
            continue;
        out.insert_or_assign(key.as_text(), json_text(value));
    }
    return out;
}

// A substring test skips the full parse for most lines. The parse does not throw, and both counts
// must be non-negative integers, or nothing is returned.
std::optional<Usage> read_answer_usage(std::string_view line) {
    if (line.find("\"usage\"") == std::string_view::npos)
        return std::nullopt;
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    const auto found = parsed.find("usage");
    if (found == parsed.end() || !found->is_object())
        return std::nullopt;
    const auto count = [&](const char *key) -> std::optional<std::uint64_t> {
        const auto at = found->find(key);
        if (at == found->end() || !at->is_number_unsigned())
            return std::nullopt;
        return at->get<std::uint64_t>();
    };
    const auto in = count("tokens_in");
    const auto out = count("tokens_out");
    if (!in || !out)
        return std::nullopt;
    return Usage{*in, *out};
}

// Every item must be a string or nothing is returned. An empty array gives an empty vector, not
// nothing.
std::optional<std::vector<std::string>> read_answer_items(std::string_view line) {
    if (line.find("\"items\"") == std::string_view::npos)
        return std::nullopt;
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    const auto found = parsed.find("items");
    if (found == parsed.end() || !found->is_array())
        return std::nullopt;
    std::vector<std::string> items;
    items.reserve(found->size());
    for (const auto &item : *found) {
        if (!item.is_string())
            return std::nullopt;
        items.push_back(item.get<std::string>());
    }
    return items;
}

// Checks in order: deadline, no answer at all, an answer in the wrong form, ok, error, neither.
// When both ok and error are present, ok wins.
expected<std::string, std::string> result_of_reply(std::string_view tool,
                                                   const sandbox::WorkerReply &reply) {
    if (reply.timed_out)
        return unexpected(
            fmt::format("tool `{}` was stopped at its deadline in a child interpreter", tool));
    if (reply.answer.empty()) {
        // How the child ended, then the last line it wrote (a traceback's last is its error).
        std::string text = fmt::format("tool `{}` produced nothing in its interpreter", tool);
        if (const std::string ended = sandbox::exit_text(reply.exit, reply.signal); !ended.empty())
            text += fmt::format(", which {}", ended);
        // Only the last non-blank line of stderr is kept, after trimming the whole text and then
        // that line.
        std::string_view said = trim_white_space(reply.stderr_text);
        if (const auto end = said.rfind('\n'); end != std::string_view::npos)
            said = trim_white_space(said.substr(end + 1));
        if (!said.empty())
            text += fmt::format(": {}", terminal_safe(said));
        return unexpected(std::move(text));
    }
    auto answer = read_answer(reply.answer);
    if (!answer)
        return unexpected(fmt::format(
            "the interpreter running `{}` did not answer in the agreed form ({}): {}", tool,
            answer.error().message(), terminal_safe(trim_white_space(reply.answer))));
    if (answer->ok)
        return std::move(*answer->ok);
    if (answer->error) {
        std::string text =
            fmt::format("tool `{}` raised {}: {}", tool, terminal_safe(answer->error->type),
                        terminal_safe(answer->error->message));
        // Trailing white space is cut from the trace. Line feeds survive, so a multi-line
        // traceback stays readable on the terminal.
        if (const std::string_view trace = trim_white_space_end(answer->error->trace);
            !trim_white_space(trace).empty())
            text += fmt::format("\n{}", terminal_safe(trace, LineFeeds::Kept));
        return unexpected(std::move(text));
    }
    return unexpected(fmt::format(
        "the interpreter running `{}` answered with neither a result nor an error", tool));
}

std::optional<Isolation> fold_attestations(std::span<const Isolation> calls) {
    // No calls gives nothing, and one call is returned unchanged, including its third field, which
    // a fold of several leaves empty.
    if (calls.empty())
        return std::nullopt;
    if (calls.size() == 1)
        return calls.front();
    // Tiers order weakest first, confinement modes strongest first: the weakest is the least
    // tier and the greatest mode.
    Isolation folded{calls.front().tier, calls.front().confinement, std::nullopt,
                     calls.front().connections, calls.front().calls};
    // Connections and calls are concatenated in call order. Each confinement axis keeps the
    // largest mode seen.
    for (const auto &call : calls.subspan(1)) {
        folded.connections.insert(folded.connections.end(), call.connections.begin(),
                                  call.connections.end());
        folded.calls.insert(folded.calls.end(), call.calls.begin(), call.calls.end());
        folded.tier = std::min(folded.tier, call.tier);
        auto &c = folded.confinement;
        c.filesystem = std::max(c.filesystem, call.confinement.filesystem);
        c.network = std::max(c.network, call.confinement.network);
        c.process = std::max(c.process, call.confinement.process);
        c.environment = std::max(c.environment, call.confinement.environment);
        c.secret = std::max(c.secret, call.confinement.secret);
    }
    return folded;
}

// ---- the child-interpreter pool ----

InterpreterPool::InterpreterPool() : tally_(std::make_shared<sandbox::RunTally>()) {}
InterpreterPool::~InterpreterPool() = default;

std::shared_ptr<sandbox::WorkerPool> InterpreterPool::get(const InterpreterSite &site) {
    // Built once, on the first call. Without warm interpreters the pool is private and prints to
    // this run's output. With them, it is shared by every run whose command and configuration give
    // the same pinned identity.
    std::call_once(once_, [&] {
        auto config = interpreter_pool_config(site);
        auto command = sandbox::CommandSpec::make(site.interpreter, child_arguments(site));
        if (!warm_) {
            config.output = output_;
            pool_ = sandbox::WorkerPool::create(
                std::move(command), std::make_shared<const sandbox::PoolConfig>(std::move(config)),
                INTERPRETER_POOL_SIZE);
        } else {
            // Each call names where its lines are shown: the pool outlives this run's output.
            const Digest pinned = pinned_identity(command, config);
            pool_ = warm_->pool_for(pinned, [&] {
                // Shared by the dispatcher's runs, as many calls at once as the process may
                // have children.
                auto pool = sandbox::WorkerPool::create(
                    command, std::make_shared<const sandbox::PoolConfig>(std::move(config)),
                    std::max(INTERPRETER_POOL_SIZE, sandbox::children_bound()));
                // Workers of a shared pool do their I/O on the long-lived context from
                // children_home.
                pool->keep_workers_on(children_home());
                return pool;
            });
        }
        // The release store pairs with the acquire load in created(), so a thread that sees the
        // flag also sees pool_.
        filled_.store(true, std::memory_order_release);
    });
    return pool_;
}

std::shared_ptr<sandbox::WorkerPool> InterpreterPool::created() const {
    // Never triggers creation. It gives null until get() has finished building the pool.
    if (!filled_.load(std::memory_order_acquire))
        return nullptr;
    return pool_;
}

sandbox::RunShare InterpreterPool::share() const {
    // Output is handed over per run only for a warm pool, whose configuration was built without
    // it.
    return sandbox::RunShare{warm_ ? output_ : nullptr, tally_};
}

void InterpreterPool::close_interpreters() {
    // Workers kept between runs stay with their dispatcher.
    if (warm_)
        return;
    // Only idle workers are closed, and only if the pool was ever made.
    if (auto pool = created())
        pool->close_idle();
}

// ---- child interpreters kept between runs ----

namespace {

struct Home {
    // Guards both fields below. pid records which process started the context's thread.
    std::mutex lock;
    int pid = 0;
    boost::asio::io_context *context = nullptr; // never destroyed: kept workers' pipes live here
};

Home &home() {
    // Allocated and never freed, so exit-time destruction cannot tear down the context while its
    // detached thread runs.
    static Home *home = new Home;
    return *home;
}

// The whole of a pack, read through its descriptor, as a digest.
std::optional<Digest> pack_digest(const sandbox::Fd &pack) {
    // Reads with pread at a growing offset, so the descriptor's own offset is left alone. EINTR is
    // retried, and the whole pack is held in memory before hashing.
    std::string bytes;
    char chunk[65536];
    while (true) {
        const ssize_t n =
            ::pread(pack.get(), chunk, sizeof chunk, static_cast<off_t>(bytes.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return Digest::of(std::string_view(bytes));
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace

boost::asio::any_io_executor children_home() {
    Home &here = home();
    std::lock_guard guard(here.lock);
    // The lock makes concurrent first calls start only one thread per process.
    if (!here.context || here.pid != ::getpid()) {
        // First use, or a process forked from the one that ran it: its thread did not come
        // along, so a new one (what the parent started stays the parent's).
        auto *context = new boost::asio::io_context;
        here.context = context;
        here.pid = ::getpid();
        std::thread([context] {
            // Every signal is blocked on this thread, so process signals are delivered to other
            // threads.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            // The work guard keeps run() from returning while no work is queued.
            auto work = boost::asio::make_work_guard(*context);
            context->run();
        }).detach();
    }
    return here.context->get_executor();
}

// Each part is written with a length prefix, so "ab" then "c" gives "2:ab1:c", and "a" then "bc"
// gives "1:a2:bc". Missing limits count as 0.
Digest pinned_identity(const sandbox::CommandSpec &command, const sandbox::PoolConfig &config) {
    std::string text;
    const auto add = [&](std::string_view part) {
        text += fmt::format("{}:", part.size());
        text += part;
    };
    add(command.program);
    for (const auto &arg : command.args)
        add(arg);
    add(config.working_dir);
    for (const auto &[name, value] : config.environment) {
        add(name);
        add(value);
    }
    add(fmt::format("{} {} {}.{} {}", config.memory_limit.value_or(0),
                    config.process_limit.value_or(0), config.call_deadline.secs,
                    config.call_deadline.nanos,
                    config.cpu_time_limit ? config.cpu_time_limit->secs : 0));
    for (const auto kind : config.required_limits)
        add(sandbox::display_text(kind));
    add(config.refusal.value_or(""));
    if (const auto &interposer = config.interposer) {
        add(interposer->program);
        for (const auto &arg : interposer->args)
            add(arg);
        add(fmt::format("{} {} {}", interposer->ours, interposer->view, interposer->levels));
        add(interposer->code_refusal.value_or(""));
        // The pack differs from one read to the next only where the working directory's code
        // did; one that cannot be read again shares with nothing.
        std::optional<Digest> pack =
            interposer->code ? pack_digest(*interposer->code) : Digest::of(std::string_view());
        if (!pack)
            pack = Digest::of(fmt::format("unreadable {}", static_cast<const void *>(&config)));
        add(pack->to_hex());
    }
    return Digest::of(std::string_view(text));
}

// pid_ records the process that owns the pool, so that pool_for and close can tell when they run
// in a forked child.
WarmInterpreters::WarmInterpreters() : pid_(::getpid()) {}

WarmInterpreters::~WarmInterpreters() {
    // Closes only idle workers, and does nothing in a forked child.
    close();
}

// make() runs while lock_ is held, so concurrent callers with the same identity share one pool. A
// replaced pool has its idle workers closed after the lock is released.
std::shared_ptr<sandbox::WorkerPool>
WarmInterpreters::pool_for(const Digest &pinned,
                           const std::function<std::shared_ptr<sandbox::WorkerPool>()> &make) {
    std::shared_ptr<sandbox::WorkerPool> replaced;
    std::shared_ptr<sandbox::WorkerPool> pool;
    {
        std::lock_guard guard(lock_);
        if (pid_ != ::getpid()) {
            // Forked: the workers are the parent's, never this process's to end.
            new std::shared_ptr<sandbox::WorkerPool>(std::move(pool_));
            pinned_.reset();
            pid_ = ::getpid();
        }
        // The same identity reuses the current pool. A different one replaces it, so at most one
        // warm pool is kept.
        if (pool_ && pinned_ == pinned)
            return pool_;
        replaced = std::move(pool_);
        pool_ = make();
        pinned_ = pinned;
        pool = pool_;
    }
    if (replaced)
        replaced->close_idle();
    return pool;
}

void WarmInterpreters::close() {
    std::shared_ptr<sandbox::WorkerPool> pool;
    {
        std::lock_guard guard(lock_);
        // A forked child owns none of the workers, so it leaves them alone.
        if (pid_ != ::getpid())
            return;
        pool = std::move(pool_);
        pinned_.reset();
    }
    if (pool)
        pool->close_idle();
}

} // namespace qm::py
