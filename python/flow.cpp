// python/flow.cpp: the `Flow` class: name, digest, kinds, save, load, length and representation.
#include "python/flow.h"

#include "python/args.h"
#include "python/compile_cache.h"
#include "python/compile_help.h"
#include "python/errors.h"
#include "python/registry.h"
#include "python/types.h"

#include "compile/lib.h"
#include "compile/report.h"
#include "core/digest.h"
#include "ir/digest.h"
#include "ir/document.h"
#include "ir/file.h"

#include <fmt/format.h>

#include <array>

namespace qm::py {

namespace {

// The flow, and its digest once something asked for it (under the GIL: the flow never changes).
// The flow is kept inside a compiled flow whose plan stays empty until this object's first
// compile fills it in and hands that very object out, so a planned flow is held once, not
// copied into its plan; a later compile (against another registry) gets a copy of the flow.
struct FlowState {
    std::shared_ptr<CompiledFlow> held;
    bool planned = false; // `held` has its plan and is shared: it never changes again
    std::optional<Digest> digest;
    bool from_file = false; // read from a `.qm` file, whose diagnostics keep their own texts

    explicit FlowState(Flow made, bool read = false)
        : held(std::make_shared<CompiledFlow>(CompiledFlow{std::move(made), Plan{}})),
          from_file(read) {}
};

using FlowBox = Boxed<FlowState>;

// A compiled plan with the flow it was compiled from, shared with whatever else holds them, and
// the registry it was compiled against as it was then (what a copy of the plan compiles again).
struct PlanState {
    std::shared_ptr<const CompiledFlow> compiled;
    std::shared_ptr<const Registry> registry;
};

using PlanBox = Boxed<PlanState>;

PyObject *flow_get_name(PyObject *self, void *) {
    return str(flow_of(self).name).release();
}

PyObject *flow_digest(PyObject *self, PyObject *) {
    const Digest *digest = flow_digest_of(self);
    return digest ? str(digest->to_hex()).release() : nullptr;
}

PyObject *flow_kinds(PyObject *self, PyObject *) {
    const Flow &flow = flow_of(self);
    const std::vector<NodeId> order = flow.preorder();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(order.size())));
    if (!list)
        return nullptr;
    for (std::size_t i = 0; i < order.size(); ++i) {
        Ref name = str(flow.nodes[order[i]].kind.name());
        if (!name)
            return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), name.release());
    }
    return list.release();
}

// The one argument of save and load, `path`: its file-system bytes.
bool read_path_arg(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   std::string &path) {
    std::array<PyObject *, 1> slots{};
    return parse_args(sig, args, nargs, kwnames, slots) &&
           to_path(slots[0], {sig.function, "path"}, path);
}

PyObject *flow_save(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"Flow.save", {"path"}, 1, 1};
    std::string path;
    if (!read_path_arg(sig, args, nargs, kwnames, path))
        return nullptr;
    // The flow is immutable and `self` holds it, so the file is written without the GIL.
    auto written = [&] {
        NoGil released;
        return write_flow_file(flow_of(self), path);
    }();
    if (!written)
        return raise(PyExc_ValueError, written.error().message());
    Py_RETURN_NONE;
}

PyObject *flow_load(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"Flow.load", {"path"}, 1, 1};
    std::string path;
    if (!read_path_arg(sig, args, nargs, kwnames, path))
        return nullptr;
    auto flow = [&] {
        NoGil released;
        return read_flow_file(path);
    }();
    if (!flow)
        return raise(PyExc_ValueError, flow.error().message());
    return new_flow(std::move(*flow), true);
}

PyObject *flow_to_bytes(PyObject *self, PyObject *) {
    // The flow is immutable and `self` holds it, so it is encoded without the GIL.
    auto bytes = [&] {
        NoGil released;
        return encode_container(flow_of(self));
    }();
    if (!bytes)
        return raise(PyExc_ValueError, bytes.error().message());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytes->data()),
                                     static_cast<Py_ssize_t>(bytes->size()));
}

PyObject *flow_from_bytes(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"Flow.from_bytes", {"data"}, 1, 1};
    std::array<PyObject *, 1> slots{};
    if (!parse_args(sig, args, nargs, kwnames, slots))
        return nullptr;
    if (PyUnicode_Check(slots[0]) || PyObject_CheckBuffer(slots[0]) != 1)
        return raise(PyExc_TypeError,
                     fmt::format("Flow.from_bytes() argument 'data' must be a bytes-like object "
                                 "(what `Flow.to_bytes` gives), not {}",
                                 type_name(slots[0])));
    Py_buffer view;
    if (PyObject_GetBuffer(slots[0], &view, PyBUF_SIMPLE) < 0)
        return nullptr;
    // A copy, so that a bytearray changed by another thread meanwhile cannot change the read.
    const std::vector<std::uint8_t> data(static_cast<const std::uint8_t *>(view.buf),
                                         static_cast<const std::uint8_t *>(view.buf) + view.len);
    PyBuffer_Release(&view);
    auto flow = [&] {
        NoGil released;
        return decode_container(data);
    }();
    if (!flow)
        return raise(PyExc_ValueError, flow.error().message());
    return new_flow(std::move(*flow));
}

PyObject *flow_plan(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"Flow.plan", {"registry"}, 1, 1};
    std::array<PyObject *, 1> slots{};
    if (!parse_args(sig, args, nargs, kwnames, slots))
        return nullptr;
    PyObject *registry = nullptr;
    if (!to_instance(slots[0], {sig.function, "registry"}, registry_type(), "Registry", registry))
        return nullptr;
    BorrowFlag::Shared guard(registry_borrow(registry));
    if (!guard)
        return nullptr;
    auto compiled = compile_cached(self, registry);
    if (!compiled)
        return raise_compile_error(self, compiled.error());
    PyTypeObject *type = plan_type();
    if (!type)
        return nullptr;
    return PlanBox::make(type, PlanState{std::move(*compiled),
                                         std::make_shared<const Registry>(registry_of(registry))});
}

Py_ssize_t flow_len(PyObject *self) {
    return static_cast<Py_ssize_t>(flow_of(self).nodes.size());
}

PyObject *flow_repr(PyObject *self) {
    const Flow &flow = flow_of(self);
    return str(fmt::format("Flow(name='{}', nodes={})", flow.name, flow.nodes.size())).release();
}

PyGetSetDef FLOW_GETSET[] = {
    {"name", getter<flow_get_name>, nullptr, "The flow's name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef FLOW_METHODS[] = {
    {"digest", noargs<flow_digest>, METH_NOARGS,
     "digest($self)\n--\n\nThe content address of this flow's canonical bytes.\n\n"
     "The number compared across languages: the same flow authored in Python and natively is "
     "the same bytes, so it is the same digest."},
    {"kinds", noargs<flow_kinds>, METH_NOARGS,
     "kinds($self)\n--\n\nWhich combinator each node is, in preorder.\n\n"
     "The names the IR gives its node kinds, as the plan report prints them."},
    {"save", method_cast(fastcall<flow_save>), METH_FASTCALL | METH_KEYWORDS,
     "save($self, path)\n--\n\nWrite the flow to a `.qm` file.\n\n"
     "`path` is a str, bytes or an os.PathLike. "
     "The interchange artefact: what a worker with no Python installed loads and runs."},
    {"load", method_cast(fastcall<flow_load>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(path)\n--\n\nRead a flow back from a `.qm` file.\n\n"
     "`path` is a str, bytes or an os.PathLike."},
    {"to_bytes", noargs<flow_to_bytes>, METH_NOARGS,
     "to_bytes($self)\n--\n\nThe flow as the bytes of a `.qm` file.\n\n"
     "What `save` writes, for a flow sent over a queue, a socket or a database rather\n"
     "than a file; `Flow.from_bytes` reads it back."},
    {"from_bytes", method_cast(fastcall<flow_from_bytes>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_bytes(data)\n--\n\nRead a flow back from the bytes of a `.qm` file.\n\n"
     "`data` is any bytes-like object; the checks are those of `load`."},
    {"__reduce__", noargs<reduce_in_python>, METH_NOARGS,
     "__reduce__($self)\n--\n\nPickled as its `.qm` bytes."},
    {"plan", method_cast(fastcall<flow_plan>), METH_FASTCALL | METH_KEYWORDS,
     "plan($self, registry)\n--\n\nCompile it, and hand back everything the compiler proved.\n\n"
     "Raises `CompileError`, carrying every diagnostic as data; nothing ran."},
    {nullptr, nullptr, 0, nullptr},
};

TypeSpec describe_flow() {
    return FlowBox::type_spec("quillmarsh._quillmarsh.Flow", "A finished flow.", false,
                              {
                                  {Py_tp_repr, reinterpret_cast<void *>(unary<flow_repr>)},
                                  {Py_sq_length, reinterpret_cast<void *>(flow_len)},
                                  {Py_tp_methods, FLOW_METHODS},
                                  {Py_tp_getset, FLOW_GETSET},
                              });
}

LazyType FLOW_TYPE(describe_flow);

// ---- Plan ---------------------------------------------------------------------------------

PyObject *plan_explain(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"Plan.explain", {"format"}, 1, 0};
    std::array<PyObject *, 1> slots{};
    if (!parse_args(sig, args, nargs, kwnames, slots))
        return nullptr;
    std::string format = "text";
    if (slots[0] && !to_str(slots[0], {sig.function, "format"}, format))
        return nullptr;
    if (format != "text" && format != "json")
        return raise(PyExc_ValueError,
                     fmt::format("`{}` is not a format; it is text or json", format));
    // The plan keeps no registry, so the report shows an empty one.
    static const Registry empty;
    // The plan is immutable and `self` holds it, so the report is rendered without the GIL.
    const CompiledFlow &compiled = *PlanBox::of(self).compiled;
    const std::string report = [&] {
        NoGil released;
        return render_report(compiled.plan, compiled.flow, empty, format == "json");
    }();
    return str(report).release();
}

PyObject *plan_cost_ceiling(PyObject *self, void *) {
    const auto &ceiling = PlanBox::of(self).compiled->plan.cost.ceiling;
    if (!ceiling)
        Py_RETURN_NONE;
    return str(ceiling->usd.to_string()).release();
}

// (flow, registry): what the plan was compiled from, as new objects, for a copy to compile again.
PyObject *plan_sources(PyObject *self, PyObject *) {
    const PlanState &plan = PlanBox::of(self);
    Ref flow = Ref::steal(new_flow(plan.compiled->flow));
    Ref registry = flow ? Ref::steal(new_registry(*plan.registry)) : Ref();
    if (!registry)
        return nullptr;
    return PyTuple_Pack(2, flow.get(), registry.get());
}

PyObject *plan_repr(PyObject *self) {
    return str(fmt::format("Plan(flow='{}')", PlanBox::of(self).compiled->flow.name)).release();
}

PyGetSetDef PLAN_GETSET[] = {
    {"cost_ceiling", getter<plan_cost_ceiling>, nullptr,
     "The worst case this flow could cost, where it could be bounded.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef PLAN_METHODS[] = {
    {"explain", method_cast(fastcall<plan_explain>), METH_FASTCALL | METH_KEYWORDS,
     "explain($self, format=\"text\")\n--\n\n"
     "Everything the compiler proved, as a text or a JSON report.\n\n"
     "The report is the artefact attached to a security review: `format` is\n"
     "\"text\" or \"json\"."},
    {"_sources", noargs<plan_sources>, METH_NOARGS,
     "_sources($self)\n--\n\nThe flow and the registry the plan was compiled from."},
    {"__reduce__", noargs<reduce_in_python>, METH_NOARGS,
     "__reduce__($self)\n--\n\nPickled as its flow and registry, compiled again when loaded."},
    {nullptr, nullptr, 0, nullptr},
};

TypeSpec describe_plan() {
    return PlanBox::type_spec("quillmarsh._quillmarsh.Plan",
                              "A compiled plan, and the report `explain` renders from it.", false,
                              {
                                  {Py_tp_repr, reinterpret_cast<void *>(unary<plan_repr>)},
                                  {Py_tp_methods, PLAN_METHODS},
                                  {Py_tp_getset, PLAN_GETSET},
                              });
}

LazyType PLAN_TYPE(describe_plan);

} // namespace

PyTypeObject *flow_type() {
    return FLOW_TYPE.get();
}
PyTypeObject *plan_type() {
    return PLAN_TYPE.get();
}

PyObject *new_flow(Flow flow, bool from_file) {
    PyTypeObject *type = flow_type();
    if (!type)
        return nullptr;
    return FlowBox::make(type, FlowState(std::move(flow), from_file));
}

PyObject *raise_compile_error(PyObject *flow, CompileError error) {
    const FlowState &state = FlowBox::of(flow);
    if (state.from_file)
        return compile_error_to_exception(error);
    return compile_error_to_exception(with_python_help(std::move(error), state.held->flow));
}

const Flow &flow_of(PyObject *self) {
    return FlowBox::of(self).held->flow;
}

std::shared_ptr<const CompiledFlow> with_plan(PyObject *self, Plan plan) {
    FlowState &state = FlowBox::of(self);
    if (state.planned)
        return std::make_shared<const CompiledFlow>(
            CompiledFlow{state.held->flow, std::move(plan)});
    // Only the plan is written: whoever reads the flow meanwhile (a save without the GIL)
    // reads another member.
    state.held->plan = std::move(plan);
    state.planned = true;
    return state.held;
}

const Digest *flow_digest_of(PyObject *self) {
    FlowState &state = FlowBox::of(self);
    if (!state.digest) {
        auto digest = state.held->flow.digest();
        if (!digest) {
            raise(PyExc_ValueError, digest.error().message());
            return nullptr;
        }
        state.digest = *digest;
    }
    return &*state.digest;
}

const std::shared_ptr<const CompiledFlow> &compiled_flow_of(PyObject *self) {
    return PlanBox::of(self).compiled;
}

} // namespace qm::py
