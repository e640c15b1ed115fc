// python/approval.cpp: `_sign_digest(seed, digest)`: the Ed25519 signature of a 32-byte seed's
// key over a 32-byte digest.
#include "python/approval.h"

#include "python/args.h"

#include "core/signing.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace qm::py {

namespace {

// 32 bytes from a bytes object, or false with ValueError set.
bool to_32_bytes(PyObject *o, const char *what, std::array<std::uint8_t, 32> &out) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    // Fails for a non-bytes object, for a read that fails, or for any length other than 32. Any
    // error the read set is cleared, so the caller sees only this ValueError naming `what`.
    if (!PyBytes_Check(o) || PyBytes_AsStringAndSize(o, &data, &size) < 0 || size != 32) {
        PyErr_Clear();
        raise(PyExc_ValueError, std::string(what) + " must be 32 bytes");
        return false;
    }
    std::copy(data, data + 32, out.begin());
    return true;
}

PyObject *sign_digest(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"_sign_digest", {"seed", "digest"}, 2, 2};
    std::array<PyObject *, 2> s{};
    // On success both slots are filled, since both parameters are required; either may be given by
    // keyword.
    if (!parse_args(sig, args, nargs, kwnames, s))
        return nullptr;
    std::array<std::uint8_t, 32> seed{}, digest{};
    if (!to_32_bytes(s[0], "a signing key's seed", seed) ||
        !to_32_bytes(s[1], "an approval request's digest", digest))
        return nullptr;
    LocalKey key = LocalKey::from_seed("approver", seed);
    // The seed is wiped from this local copy once the key has been made from it, before signing.
    sodium_memzero(seed.data(), seed.size());
    const qm::Signature signature = key.sign_bytes(digest);
    // Null, with the Python error set, when the bytes object cannot be made.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(signature.bytes.data()),
                                     static_cast<Py_ssize_t>(signature.bytes.size()));
}

} // namespace

// The text before the "--" line is the signature Python shows for the function, and the rest is
// its docstring.
PyMethodDef SIGN_DIGEST_DEF{"_sign_digest", method_cast(fastcall<sign_digest>),
                            METH_FASTCALL | METH_KEYWORDS,
                            "_sign_digest(seed, digest)\n--\n\nThe Ed25519 signature (64 bytes) "
                            "of a 32-byte seed's key over a 32-byte digest."};

} // namespace qm::py
