// core/mask.cpp: the forms of a secret's value, their masking in texts and streams, and the
// process's served secrets.
#include "core/mask.h"

#include <algorithm>
#include <mutex>
#include <new>

#include <optional>
#include <pthread.h>

#include <fmt/format.h>

#include "core/cbor.h"
#include "core/text.h"
#include "core/unicode.h"

namespace qm {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The code points of a UTF-8 text; nothing when it is not well-formed.
std::optional<std::u32string> code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t at = 0; at < text.size();) {
        auto c = decode_utf8(text, at);
        if (!c)
            return std::nullopt;
        out.push_back(*c);
    }
    return out;
}

// The value as JSON writes it between its quotes: with `ascii`, every code point past ASCII as
// \u escapes (a surrogate pair beyond the first plane), as Python's json.dumps does by default.
std::string json_form(const std::u32string &value, bool ascii) {
    std::string out;
    for (char32_t c : value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || (ascii && c > 0x7e)) {
                if (c > 0xffff) {
                    const char32_t v = c - 0x10000;
                    out +=
                        fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff));
                } else {
                    out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
                }
            } else {
                append_utf8(out, c);
            }
        }
    }
    return out;
}

// The value as Python's repr writes it between its quotes; `quote` is escaped (repr escapes a
// single quote when the text holds both kinds).
std::string repr_form(const std::u32string &value, bool escape_quote) {
    std::string out;
    for (char32_t c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\'' && escape_quote)
            out += "\\'";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(c));
        else if (c < 0x80 || is_printable(c))
            append_utf8(out, c);
        else if (c < 0x100)
            out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(c));
        else if (c < 0x10000)
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
        else
            out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(c));
    }
    return out;
}

struct Served {
    std::mutex lock;
    std::shared_ptr<const SecretMask> mask = std::make_shared<SecretMask>();
};

Served *kept_served = nullptr;

Served &served() {
    // Never destroyed: masking may go on as the process ends. A child made by fork() while
    // another thread held the lock gets a lock of its own, free (the copy it inherited would
    // never be released there).
    static Served *kept = [] {
        kept_served = new Served;
        ::pthread_atfork(nullptr, nullptr, [] { new (&kept_served->lock) std::mutex; });
        return kept_served;
    }();
    return *kept;
}

} // namespace

SecretMask::SecretMask(std::span<const std::string> values) {
    for (const auto &value : values)
        add(value);
}

void SecretMask::add(std::string_view value) {
    if (value.size() < SECRET_MIN_BYTES)
        return;
    std::vector<std::string> forms{std::string(value)};
    if (auto points = code_points(value)) {
        forms.push_back(json_form(*points, false));
        forms.push_back(json_form(*points, true));
        forms.push_back(repr_form(*points, false));
        forms.push_back(repr_form(*points, true));
        const std::string shown = quoted(value);
        forms.push_back(shown.substr(1, shown.size() - 2));
        // As the engine shows a text that may reach a terminal (an exception's message).
        forms.push_back(terminal_safe(value, LineFeeds::Escaped));
        forms.push_back(terminal_safe(value, LineFeeds::Kept));
    }
    for (auto &form : forms) {
        if (form.size() < SECRET_MIN_BYTES ||
            std::find(forms_.begin(), forms_.end(), form) != forms_.end())
            continue;
        forms_.push_back(std::move(form));
    }
    std::stable_sort(forms_.begin(), forms_.end(), [](const std::string &a, const std::string &b) {
        return a.size() > b.size();
    });
    for (auto &bucket : by_first_)
        bucket.clear();
    for (std::uint32_t i = 0; i < forms_.size(); ++i) {
        const auto first = static_cast<unsigned char>(lower(forms_[i][0]));
        by_first_[first].push_back(i);
        pairs_.set(first << 8 | static_cast<unsigned char>(lower(forms_[i][1])));
    }
}

std::size_t SecretMask::match_at(std::string_view text, std::size_t at, bool fold,
                                 bool *partial) const {
    const auto first = static_cast<unsigned char>(lower(text[at]));
    if (by_first_[first].empty() ||
        (at + 1 < text.size() &&
         !pairs_.test(first << 8 | static_cast<unsigned char>(lower(text[at + 1])))))
        return 0;
    const std::string_view rest = text.substr(at);
    const auto same = [fold](char a, char b) { return fold ? lower(a) == lower(b) : a == b; };
    for (std::uint32_t i : by_first_[first]) {
        const std::string &form = forms_[i];
        const std::size_t n = std::min(form.size(), rest.size());
        if (!std::equal(form.begin(), form.begin() + static_cast<std::ptrdiff_t>(n), rest.begin(),
                        same))
            continue;
        if (n == form.size())
            return n; // the longest that matches whole (forms are longest first)
        if (partial) {
            *partial = true;
            return 0;
        }
    }
    return 0;
}

namespace {

std::string masked(const SecretMask &mask, std::string_view text, bool fold) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (const std::size_t n = mask.match_at(text, at, fold, nullptr)) {
            out.append(text.substr(copied, at - copied));
            out += MASK;
            at += n;
            copied = at;
        } else {
            ++at;
        }
    }
    if (copied == 0)
        return std::string(text);
    out.append(text.substr(copied));
    return out;
}

// The served secrets with `more` added; the served set itself when there is nothing more.
std::shared_ptr<const SecretMask> with(std::span<const std::string> more) {
    auto mask = served_secrets();
    if (more.empty())
        return mask;
    auto grown = std::make_shared<SecretMask>(*mask);
    for (const auto &value : more)
        grown->add(value);
    return grown;
}

} // namespace

std::string SecretMask::apply(std::string_view text) const {
    return empty() ? std::string(text) : masked(*this, text, false);
}

std::string SecretMask::apply_folding_case(std::string_view text) const {
    return empty() ? std::string(text) : masked(*this, text, true);
}

bool SecretMask::shows_in(std::string_view text) const {
    for (std::size_t at = 0; !empty() && at < text.size(); ++at)
        if (match_at(text, at, false, nullptr))
            return true;
    return false;
}

void add_served_secret(std::string_view value) {
    if (value.size() < SECRET_MIN_BYTES)
        return;
    Served &kept = served();
    std::lock_guard guard(kept.lock);
    if (std::find(kept.mask->forms().begin(), kept.mask->forms().end(), value) !=
        kept.mask->forms().end())
        return;
    auto grown = std::make_shared<SecretMask>(*kept.mask);
    grown->add(value);
    kept.mask = std::move(grown);
}

std::shared_ptr<const SecretMask> served_secrets() {
    Served &kept = served();
    std::lock_guard guard(kept.lock);
    return kept.mask;
}

std::string mask_secrets(std::string_view text, std::span<const std::string> more) {
    return with(more)->apply(text);
}

std::string mask_secrets_in_host(std::string_view host, std::span<const std::string> more) {
    return with(more)->apply_folding_case(host);
}

namespace {

bool mask_cbor_with(const SecretMask &mask, cbor::Value &value) {
    bool masked = false;
    if (value.is(cbor::Kind::Text)) {
        std::string text = mask.apply(value.as_text());
        if (text != value.as_text()) {
            value = cbor::Value::text(std::move(text));
            masked = true;
        }
    } else if (value.is(cbor::Kind::Array)) {
        for (cbor::Value &item : value.as_array())
            masked = mask_cbor_with(mask, item) || masked;
    } else if (value.is(cbor::Kind::Map)) {
        for (auto &[key, item] : value.as_map()) {
            masked = mask_cbor_with(mask, key) || masked;
            masked = mask_cbor_with(mask, item) || masked;
        }
    }
    return masked;
}

} // namespace

bool mask_cbor_texts(cbor::Value &value, std::span<const std::string> more) {
    auto mask = with(more);
    return !mask->empty() && mask_cbor_with(*mask, value);
}

std::string SecretStream::feed(std::string_view piece) {
    held_.append(piece);
    if (!mask_ || mask_->empty()) {
        std::string out;
        out.swap(held_);
        return out;
    }
    std::string out;
    std::size_t at = 0;
    while (at < held_.size()) {
        bool partial = false;
        const std::size_t n = mask_->match_at(held_, at, false, &partial);
        if (partial)
            break; // a longer value may begin here: wait for the next piece
        if (n) {
            out += MASK;
            at += n;
        } else {
            out += held_[at++];
        }
    }
    held_.erase(0, at);
    return out;
}

std::string SecretStream::finish(bool cut) {
    std::string rest;
    rest.swap(held_);
    if (!mask_ || mask_->empty())
        return rest;
    std::string out;
    for (std::size_t at = 0; at < rest.size();) {
        bool partial = false;
        if (const std::size_t n = mask_->match_at(rest, at, false, &partial)) {
            out += MASK;
            at += n;
        } else if (partial && cut) {
            out += MASK; // the start of a value, whose rest is cut off
            break;
        } else {
            out += rest[at++];
        }
    }
    return out;
}

} // namespace qm
