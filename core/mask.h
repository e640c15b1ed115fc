// core/mask.h: the one function that shows a secret's value as "***" in every text the engine
// writes.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

namespace cbor {
class Value;
}

// What a secret's value is replaced by.
inline constexpr std::string_view MASK = "***";
// A secret's value is at least this long: a shorter one would mask ordinary text.
inline constexpr std::size_t SECRET_MIN_BYTES = 4;

// A set of secret values and the forms each may take in a text: the value's own bytes, and the
// forms an escaping made before the engine saw the text (JSON, with and without \u escapes of
// what is not ASCII; Python's repr; the engine's quoted and terminal-safe forms), so that a
// tool's `json.dumps`, an exception's repr or a message escaped for a terminal does not carry
// the value past the mask. Masking works on the bytes:
// quotes, backslashes, control characters, line feeds and multi-line values are bytes like any
// other. Where two forms overlap, the longest one found at a place is masked (a value that is a
// prefix of another leaves none of the longer one behind).
class SecretMask {
public:
    SecretMask() = default;
    explicit SecretMask(std::span<const std::string> values);

    // Adds a value; one shorter than SECRET_MIN_BYTES is not a secret that can be masked, and is
    // passed over (the dispatcher refuses to serve it).
    void add(std::string_view value);
    bool empty() const { return forms_.empty(); }
    // Every form masked, longest first.
    const std::vector<std::string> &forms() const { return forms_; }
    std::size_t longest() const { return forms_.empty() ? 0 : forms_.front().size(); }

    // `text` with every form of every value replaced by MASK.
    std::string apply(std::string_view text) const;
    // The same, ASCII letters compared without case: for host names, which are compared and
    // kept lower-cased, so that a value differently cased in a name is masked too.
    std::string apply_folding_case(std::string_view text) const;
    // Whether `text` holds a form of a value.
    bool shows_in(std::string_view text) const;

    // The length of the longest form that matches at `at` of `text`, 0 for none; with
    // `partial`, set when a longer form could still match were `text` to go on (a stream waits
    // for more then).
    std::size_t match_at(std::string_view text, std::size_t at, bool fold, bool *partial) const;

private:
    std::vector<std::string> forms_; // longest first, each once
    // Where a form may start, ASCII letters lower-cased: the forms by their first byte (indices
    // into `forms_`, longest first), and the pairs of bytes forms begin with.
    std::array<std::vector<std::uint32_t>, 256> by_first_;
    std::bitset<1 << 16> pairs_;
};

// The secrets this process serves: every value a dispatcher is given, or serves from a
// function, is added as it is given or served, and never taken away (a value masked after its
// dispatcher is gone costs nothing; one shown would be a leak). Thread-safe.
void add_served_secret(std::string_view value);
// A copy of the served secrets as they are now.
std::shared_ptr<const SecretMask> served_secrets();

// The one masking function: `text` with every served secret (and each of `more`) shown as
// MASK. Call it where a text is made, before it is encoded anywhere (JSON, CBOR, a Python str,
// a log record, a terminal's escapes).
std::string mask_secrets(std::string_view text, std::span<const std::string> more = {});
// The same for a host name (ASCII case folded): before it is lower-cased or kept.
std::string mask_secrets_in_host(std::string_view host, std::span<const std::string> more = {});

// Every text (map keys too) of a CBOR value masked as `mask_secrets` masks it; whether one was.
bool mask_cbor_texts(cbor::Value &value, std::span<const std::string> more = {});

// Masks a text that arrives in pieces (a child's standard error): a value split over two
// pieces is masked as if it came whole. What may still be the start of a value is held back
// until the next piece shows whether it is; `finish` lets it go.
class SecretStream {
public:
    explicit SecretStream(std::shared_ptr<const SecretMask> mask) : mask_(std::move(mask)) {}
    // The masked text that is settled once `piece` is added.
    std::string feed(std::string_view piece);
    // The rest, masked. With `cut` (the text is cut off here, the rest never shown) a tail that
    // begins a value is masked as well, so that no part of a value is shown.
    std::string finish(bool cut = false);
    // The values masked from now on (those of a new call); what is held is kept.
    void reset(std::shared_ptr<const SecretMask> mask) { mask_ = std::move(mask); }
    bool holding() const { return !held_.empty(); }

private:
    std::shared_ptr<const SecretMask> mask_;
    std::string held_;
};

} // namespace qm
