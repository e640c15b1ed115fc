// python/checker.cpp: the `Checker` class: construction, properties, repr and evidence_for.
#include "python/checker.h"

#include "python/args.h"
#include "python/interpreter.h"
#include "python/judge.h"
#include "python/types.h"

#include "check/checker.h"
#include "core/signing.h"
#include "runtime/run_time.h"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

namespace qm::py {
namespace {

// Per-object state behind a Checker: the constructor fills it, the getters only read it, and
// checker_of copies it out for a run. The judge is its one Python reference, so it is the only
// field the garbage-collector hooks visit and clear.
struct CheckerState {
    std::string name;
    std::uint32_t version = 0;
    GrantSet grants;
    Ref judge; // null only after the garbage collector cleared it
};

using CheckerBox = Boxed<CheckerState>;

CheckerState &state(PyObject *self) {
    return CheckerBox::of(self);
}

// What evidence_for signs with and binds to: fixed, so that a test can expect its results.
constexpr const char *TEST_KEY_ID = "quillmarsh-py-test";
constexpr std::uint8_t DEFAULT_SEED = 7;
constexpr const char *TEST_MODEL = "quillmarsh-py";
constexpr std::string_view TEST_PROMPT = "checker-test";

// Reads the name, version, judge and optional grants list, then has check_checker_grants hold the
// parsed grants to the checker ceiling for this name and version; a failure there or in parsing
// raises ValueError with its message. A missing `grants` parses an empty list. The judge is kept
// as a new reference, not called or checked here.
PyObject *checker_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return shielded([&]() -> PyObject * {
        static constexpr Signature sig{"Checker", {"name", "version", "judge", "grants"}, 4, 3};
        std::array<PyObject *, 4> s{};
        if (!parse_call(sig, args, kwargs, s))
            return nullptr;
        std::string name;
        std::uint32_t version = 0;
        std::vector<std::string> grant_texts;
        const char *f = sig.function;
        if (!to_str(s[0], {f, "name"}, name) || !to_u32(s[1], {f, "version"}, version) ||
            (s[3] && !to_str_list(s[3], {f, "grants"}, grant_texts)))
            return nullptr;
        auto atoms = parse_grant_list(grant_texts);
        if (!atoms)
            return raise(PyExc_ValueError, atoms.error());
        GrantSet grants = GrantSet::collect({atoms->begin(), atoms->end()});
        if (auto held = check_checker_grants(CheckerId{name, version}, grants); !held)
            return raise(PyExc_ValueError, held.error().message());
        return CheckerBox::make(
            type, CheckerState{std::move(name), version, std::move(grants), Ref::borrow(s[2])});
    });
}

// The heap type is visited as well, since each instance holds a reference to it; a judge already
// cleared is null, which Py_VISIT skips.
int checker_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(state(self).judge.get());
    return 0;
}

int checker_clear(PyObject *self) {
    // Moving the judge out first leaves the field null before the reference is let go at the end
    // of the scope, so anything that release runs finds the object already cleared.
    Ref dropped = std::move(state(self).judge);
    return 0;
}

PyObject *checker_name(PyObject *self, void *) {
    return str(state(self).name).release();
}

PyObject *checker_version(PyObject *self, void *) {
    return PyLong_FromUnsignedLong(state(self).version);
}

PyObject *checker_judge(PyObject *self, void *) {
    const Ref &judge = state(self).judge;
    // A cleared judge reads as None, not null, which Python would take as an error with no
    // exception set.
    return Ref::borrow(judge ? judge.get() : Py_None).release();
}

// Rebuilt from the stored atoms' text() on each read, in the set's iteration order, so changing
// the returned list changes nothing in the checker. On a failed conversion or append the partial
// list is freed by its Ref.
PyObject *checker_grants(PyObject *self, void *) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (const GrantAtom &atom : state(self).grants) {
        Ref text = str(atom.text());
        if (!text || PyList_Append(list.get(), text.get()) < 0)
            return nullptr;
    }
    return list.release();
}

PyObject *checker_repr(PyObject *self) {
    const CheckerState &c = state(self);
    // Name and version go in as they are: name `a`, version 2 gives Checker(name='a', version=2).
    return str(fmt::format("Checker(name='{}', version={})", c.name, c.version)).release();
}

// The item evidence_for judges: the subject as the payload of a proposal of the given intent.
Proposal test_proposal(const std::string &subject, std::string intent) {
    Proposal proposal;
    proposal.origin.model = TEST_MODEL;
    proposal.origin.prompt = Digest::of(TEST_PROMPT);
    proposal.intent = Intent{std::move(intent), cbor::Value::text(subject)};
    return proposal;
}

// The subject as an identity-sliced text condensate, its byte length as the token figure.
Condensate test_condensate(const std::string &subject) {
    Condensate condensate;
    condensate.schema = SchemaId{"quillmarsh.text.v1", 1};
    condensate.slicer = SlicerId{"identity", 1};
    condensate.payload = Payload::inline_value(cbor::Value::text(subject));
    condensate.raw = Digest::of(subject);
    // The token figure is bytes, not characters: the subject "héllo" gives 6.
    condensate.cap = subject.size();
    condensate.lossy = true;
    return condensate;
}

// Turns signed evidence into the dict evidence_for returns: `reason` is None for a passing
// verdict, `permits_commit` is that same pass test as a bool, and `inputs` are the digests as hex
// in the evidence's order.
PyObject *evidence_dict(const Evidence &evidence) {
    Ref inputs = Ref::steal(PyList_New(0));
    if (!inputs)
        return nullptr;
    for (const Digest &digest : evidence.inputs) {
        Ref hex = str(digest.to_hex());
        if (!hex || PyList_Append(inputs.get(), hex.get()) < 0)
            return nullptr;
    }
    const bool pass = evidence.verdict.is_pass();
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return nullptr;
    const std::pair<const char *, Ref> items[] = {
        {"checker", str(evidence.checker.name)},
        {"version", Ref::steal(PyLong_FromUnsignedLong(evidence.checker.version))},
        {"permits_commit", Ref::borrow(pass ? Py_True : Py_False)},
        {"verdict", str(kind_name(evidence.verdict.kind))},
        {"reason", pass ? Ref::borrow(Py_None) : str(evidence.verdict.reason)},
        {"key", str(evidence.key.text)},
        {"inputs", std::move(inputs)},
    };
    // Every value is made before any is stored, so a failed allocation shows here as a null Ref
    // and returns null with its error still set; the dict is freed by its Ref.
    for (const auto &[key, value] : items)
        if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0)
            return nullptr;
    return dict.release();
}

// run_checker as the run time's one task. Its arguments live in evidence_for's frame, which
// outlasts the blocking call that runs it.
boost::asio::awaitable<expected<Evidence, CheckerError>> judged(const EvidenceSigner &signer,
                                                                const Checker &checker,
                                                                const Proposal &proposal,
                                                                const Condensate &condensate) {
    // run_checker is synchronous; wrapping it lets block_on drive it as the run time's task.
    co_return run_checker(signer, checker, proposal, condensate);
}

// Builds a proposal and condensate from the subject, a local key from the seed and a copy of this
// checker, runs run_checker on a one-thread run time with the GIL released, and returns the
// evidence as a dict. A run time that fails to start and a failed check both raise ValueError.
PyObject *evidence_for(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"Checker.evidence_for", {"subject", "intent", "seed"}, 1, 1};
    Slots<sig> s{};
    if (!parse_args(sig, args, nargs, kwnames, s))
        return nullptr;
    std::string subject, intent = "check";
    std::uint8_t seed = DEFAULT_SEED;
    const char *f = sig.function;
    if (!to_str(s[0], {f, "subject"}, subject) || (s[1] && !to_str(s[1], {f, "intent"}, intent)) ||
        (s[2] && !to_u8(s[2], {f, "seed"}, seed)))
        return nullptr;

    const Proposal proposal = test_proposal(subject, std::move(intent));
    const Condensate condensate = test_condensate(subject);
    // Every seed byte takes the one `seed` value, so seed 3 gives all bytes 3, and the same
    // subject, intent and seed give the same key and the same evidence.
    std::array<std::uint8_t, LocalKey::SEED_SIZE> seed_bytes;
    seed_bytes.fill(seed);
    const LocalKey signer = LocalKey::from_seed(TEST_KEY_ID, seed_bytes);
    // Copied while the GIL is still held, since checker_of needs it.
    const Checker checker = checker_of(self);

    // Checked as a run checks a step, on a run time of its own with one thread (the calling
    // one). The judge takes the GIL itself for the Python call; digesting and signing run
    // without it.
    std::optional<expected<Evidence, CheckerError>> evidence;
    // Keeps a failure to start the run time until the GIL is back, since no Python error is set
    // inside the NoGil block.
    std::optional<std::system_error> unstarted;
    {
        NoGil released;
        // Optional so a failed construction can be caught and the run skipped; the run time is
        // destroyed at the end of the block, before the GIL is taken back.
        std::optional<RunTime> single;
        try {
            single.emplace(1);
        } catch (const std::system_error &error) {
            unstarted = error;
        }
        if (single)
            evidence = single->block_on(judged(signer, checker, proposal, condensate));
    }
    // Checked first: when the run time did not start, `evidence` was never filled and must not be
    // dereferenced.
    if (unstarted)
        return raise(PyExc_ValueError, unstarted->code().message());
    if (!*evidence)
        return raise(PyExc_ValueError, evidence->error().message());
    return evidence_dict(**evidence);
}

PyMethodDef CHECKER_METHODS[] = {
    {"evidence_for", method_cast(fastcall<evidence_for>), METH_FASTCALL | METH_KEYWORDS,
     "evidence_for($self, subject, *, intent='check', seed=7)\n--\n\n"
     "Judge a summary and produce signed evidence, exactly as the engine does.\n\n"
     "The checker ceiling is enforced, and the verdict is bound to the digests of what\n"
     "was judged and signed, as in a run. It exists so that a checker's own tests can\n"
     "assert on the evidence the engine would record rather than on the judge's return\n"
     "value. `seed` fixes the test signing key, so the signature is deterministic and\n"
     "evidence made with the same arguments is the same evidence."},
    {"__reduce__", noargs<reduce_in_python>, METH_NOARGS,
     "__reduce__($self)\n--\n\nPickled as its arguments, its judge by reference."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef CHECKER_GETSET[] = {
    {"name", getter<checker_name>, nullptr, "The registered name a `CheckerRef` binds to.",
     nullptr},
    {"version", getter<checker_version>, nullptr,
     "The version recorded in every piece of evidence it produces.", nullptr},
    {"grants", getter<checker_grants>, nullptr,
     "The authority it declared, within the checker ceiling.", nullptr},
    {"judge", getter<checker_judge>, nullptr, "The function that judges.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_TPFLAGS_HAVE_GC is what puts the traverse and clear slots to use, letting a cycle through the
// judge be collected.
TypeSpec describe_checker() {
    return CheckerBox::type_spec("quillmarsh._quillmarsh.Checker",
                                 "Checker(name, version, judge, grants=...)\n--\n\n"
                                 "A decorated checker, held so the engine can run it.",
                                 true,
                                 {
                                     {Py_tp_new, reinterpret_cast<void *>(checker_new)},
                                     {Py_tp_traverse, reinterpret_cast<void *>(checker_traverse)},
                                     {Py_tp_clear, reinterpret_cast<void *>(checker_clear)},
                                     {Py_tp_repr, reinterpret_cast<void *>(unary<checker_repr>)},
                                     {Py_tp_methods, CHECKER_METHODS},
                                     {Py_tp_getset, CHECKER_GETSET},
                                 },
                                 Py_TPFLAGS_HAVE_GC);
}

LazyType CHECKER_TYPE(describe_checker);

} // namespace

PyTypeObject *checker_type() {
    return CHECKER_TYPE.get();
}

// Each call builds a new Checker; a judge cleared by the garbage collector yields a null judge
// rather than a PythonJudge.
Checker checker_of(PyObject *self) {
    const CheckerState &c = state(self);
    std::shared_ptr<const Judge> judge;
    if (c.judge)
        judge = std::make_shared<PythonJudge>(c.judge.get());
    return Checker{c.name, c.version, c.grants, std::move(judge)};
}

} // namespace qm::py
