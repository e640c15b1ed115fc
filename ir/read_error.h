// ir/read_error.h: why an IR record could not be read out of a CBOR value tree.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

// A reading failure. `message()` is the text that reaches users (inside the document errors);
// `found` and `expected` are its two parts, as each kind's text shows.
struct ReadError {
    enum class Kind : std::uint8_t {
        InvalidType,      // "invalid type: {found}, expected {expected}"
        InvalidValue,     // "invalid value: {found}, expected {expected}"
        UnknownVariant,   // "unknown variant `{found}`, expected {expected}"
        UnknownField,     // "unknown field `{found}`, expected {expected}"
        MissingField,     // "missing field `{found}`"
        DuplicateField,   // "duplicate field `{found}`"
        BigintTooLarge,   // "bigint too large"
        DurationOverflow, // "overflow deserializing Duration"
        NotIrVersion,     // "expected an IR version as `major.minor`, found {found, quoted}"
    };
    Kind kind = Kind::InvalidType;
    std::string found;
    std::string expected;

    std::string message() const;
    bool operator==(const ReadError &) const = default;
};

} // namespace qm
