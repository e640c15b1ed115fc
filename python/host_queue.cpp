// python/host_queue.cpp: QueuedCall, ToolThreads and the private functions `_WarmPool` parks its
// threads with.
#include "python/host_queue.h"

#include "python/reasoner.h"
#include "python/render.h"
#include "python/types.h"

#include "core/spin.h"

#include <chrono>
#include <thread>

namespace qm::py {

std::optional<std::vector<std::string>> result_items(PyObject *value) {
    if (!PyList_Check(value))
        return std::nullopt;
    const Py_ssize_t size = PyList_Size(value);
    for (Py_ssize_t i = 0; i < size; ++i)
        if (!PyUnicode_Check(PyList_GetItem(value, i)))
            return std::nullopt;
    std::vector<std::string> items;
    items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size && i < PyList_Size(value); ++i)
        items.push_back(result_text(PyList_GetItem(value, i)));
    return items;
}

std::string joined_items(const std::vector<std::string> &items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += items[i];
    }
    return text;
}

std::optional<Usage> meter_usage(PyObject *meter) {
    if (!meter || meter == Py_None)
        return std::nullopt;
    // The attribute names, made once for the process (under the GIL).
    static PyObject *names[2] = {};
    if (!names[0])
        names[0] = PyUnicode_InternFromString("tokens_in");
    if (!names[1])
        names[1] = PyUnicode_InternFromString("tokens_out");
    const auto count = [&](PyObject *name) -> std::optional<std::uint64_t> {
        if (!name)
            return std::nullopt;
        Ref value = Ref::steal(PyObject_GetAttr(meter, name));
        if (!value || !PyLong_Check(value.get()))
            return std::nullopt;
        const unsigned long long n = PyLong_AsUnsignedLongLong(value.get());
        if (PyErr_Occurred())
            return std::nullopt;
        return static_cast<std::uint64_t>(n);
    };
    const auto in = count(names[0]);
    const auto out = count(names[1]);
    PyErr_Clear();
    if (!in || !out)
        return std::nullopt;
    return Usage{*in, *out};
}

// ---- QueuedCall ----

Ref call_kwargs(const std::map<std::string, std::string> &args,
                const std::map<std::string, std::vector<std::string>> &lists,
                const std::map<std::string, std::string> &values) {
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs)
        return {};
    for (const auto &[name, value] : args) {
        Ref text = str(value);
        if (!text || PyDict_SetItemString(kwargs.get(), name.c_str(), text.get()) < 0)
            return {};
    }
    for (const auto &[name, values] : lists) {
        Ref list = Ref::steal(PyList_New(0));
        if (!list)
            return {};
        for (const auto &value : values) {
            Ref text = str(value);
            if (!text || PyList_Append(list.get(), text.get()) < 0)
                return {};
        }
        if (PyDict_SetItemString(kwargs.get(), name.c_str(), list.get()) < 0)
            return {};
    }
    if (values.empty())
        return kwargs;
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    Ref loads = json ? Ref::steal(PyObject_GetAttrString(json.get(), "loads")) : Ref();
    if (!loads)
        return {};
    for (const auto &[name, value] : values) {
        Ref text = str(value);
        Ref read = text ? Ref::steal(PyObject_CallFunctionObjArgs(loads.get(), text.get(), nullptr))
                        : Ref();
        if (!read || PyDict_SetItemString(kwargs.get(), name.c_str(), read.get()) < 0)
            return {};
    }
    return kwargs;
}

Ref QueuedCall::start(PyObject *record) {
    if (abandoned_)
        return Ref::borrow(Py_None);
    Ref argument;
    if (make_argument_) {
        MakeArgument make = std::move(make_argument_);
        make_argument_ = nullptr;
        argument = make();
        if (!argument) {
            unmade_ = true;
            return {};
        }
    }
    Ref name = str(tool_);
    Ref kwargs = name ? call_kwargs(args_, lists_, values_) : Ref();
    Ref positional = kwargs ? (argument ? Ref::steal(PyTuple_Pack(1, argument.get()))
                                        : Ref::steal(PyTuple_New(0)))
                            : Ref();
    Ref attempt = positional ? attempt_object(attempt_ ? &*attempt_ : nullptr) : Ref();
    Ref key = attempt ? (key_.empty() ? Ref::borrow(Py_None) : str(key_)) : Ref();
    Ref started = key ? Ref::steal(PyTuple_Pack(6, name.get(), fn_->get(), positional.get(),
                                                kwargs.get(), attempt.get(), key.get()))
                      : Ref();
    if (!started)
        return {};
    record_ = SharedRef::borrow(record);
    return started;
}

void QueuedCall::end(PyObject *result, PyObject *raised, PyObject *meter) {
    if (unmade_ && raised) {
        // Its argument could not be made: the step fails with what making it raised.
        outcome_ = unexpected(exception_text(raised));
        finish_ = nullptr;
    } else if (finish_) {
        // A step that stopped waiting reads nothing: its reading may refer to what it left.
        outcome_ = abandoned_ ? expected<HostResult, std::string>(unexpected(std::string()))
                              : finish_(raised ? nullptr : result, raised);
        finish_ = nullptr;
    } else if (raised) {
        outcome_ = unexpected(tool_raised_text(tool_, raised));
    } else if (auto items = result_items(result)) {
        std::string text = joined_items(*items);
        outcome_ = HostResult{std::move(text), std::move(items)};
    } else {
        outcome_ = HostResult{result_text(result), std::nullopt};
    }
    calls_follow_ = *outcome_ && (*outcome_)->calls_follow;
    usage_ = meter_usage(meter);
    SharedRef ran = std::move(record_);
    ended_.store(true, std::memory_order_release);
    // A step whose next call follows at once (its reasoner proposed calls) goes on now: it
    // writes its records and checks its grants before that call, longer than this thread takes
    // to go idle again, so the call still finds this thread idle. Any other step is woken by
    // `wake`, once this thread is idle.
    if (calls_follow_)
        settled_.cancel();
}

namespace {

// Set on a pool thread that woke a step whose next call follows at once: its next wait for a
// call starts busy.
thread_local bool calls_follow_here = false;

// How long such a thread waits busy (yielding its processor) before it sleeps: about what the
// run's thread takes from the wake-up to the next call's hand-over (the grant check between).
constexpr std::chrono::microseconds CALLS_FOLLOW_SPIN{50};

} // namespace

void QueuedCall::wake() {
    // Cancelling only posts the step's resumption (or ends the wait of the thread spinning on
    // it), after which the step reads what `end` kept.
    if (ended_.load(std::memory_order_acquire)) {
        calls_follow_here = calls_follow_;
        settled_.cancel();
    }
}

void QueuedCall::abandon() {
    if (ended_.load(std::memory_order_acquire))
        return;
    GilSection gil;
    if (!gil || ended_.load(std::memory_order_acquire))
        return; // an exiting process keeps the references
    if (PyObject *record = record_.get()) {
        abandoned_ = true;
        if (Ref done = Ref::steal(PyObject_CallMethod(record, "cancel", nullptr)); !done)
            PyErr_Clear();
        return;
    }
    abandoned_ = true;
}

// ---- ToolThreads ----

bool ToolThreads::hand(const std::shared_ptr<QueuedCall> &call) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard hold(lock_);
        if (stopped_ || idle_.empty())
            return false;
        slot = std::move(idle_.back().slot);
        idle_.pop_back();
    }
    slot->queued = call;
    slot->woken.release();
    return true;
}

void ToolThreads::park(std::shared_ptr<Slot> slot, PyObject *worker) {
    {
        std::lock_guard hold(lock_);
        if (!stopped_) {
            if (!idle_.empty())
                idle_.back().slot->on_top.store(false, std::memory_order_relaxed);
            slot->on_top.store(true, std::memory_order_relaxed);
            idle_.push_back(Idle{std::move(slot), worker});
            return;
        }
    }
    slot->woken.release(); // the pool has ended: the thread wakes with nothing and ends
}

PyObject *ToolThreads::take(std::shared_ptr<Slot> &slot) {
    std::lock_guard hold(lock_);
    if (idle_.empty())
        return nullptr;
    Idle last = std::move(idle_.back());
    idle_.pop_back();
    slot = std::move(last.slot);
    return last.worker;
}

std::size_t ToolThreads::idle() {
    std::lock_guard hold(lock_);
    return idle_.size();
}

void ToolThreads::stop() {
    std::vector<Idle> woken;
    {
        std::lock_guard hold(lock_);
        stopped_ = true;
        woken.swap(idle_);
    }
    for (Idle &each : woken)
        each.slot->woken.release();
}

// ---- the private functions ----

namespace {

constexpr const char *THREADS_CAPSULE = "quillmarsh.tool_threads";
constexpr const char *SLOT_CAPSULE = "quillmarsh.tool_slot";
constexpr const char *QUEUED_CAPSULE = "quillmarsh.queued_call";

// How long the thread that went idle last looks for its next call, relaxing its processor, before
// it sleeps. A run's next host call mostly comes within a step's time of its last: found
// this way it needs no wake-up of a sleeping thread, which on a virtual machine's idle processor
// costs several times the call (see bench/notes/python_runner.md). Only the thread on top of the
// idle stack looks, the one a call is handed to, so that a busy pool burns one processor's slice
// at most.
constexpr std::chrono::microseconds IDLE_SPIN{50};
// Whether those spins pay in this process (core/spin.h).
SpinGauge idle_gauge;
SpinGauge follow_gauge;

template <class T> void drop_capsule(PyObject *capsule, const char *name) {
    delete static_cast<std::shared_ptr<T> *>(PyCapsule_GetPointer(capsule, name));
}

void drop_threads(PyObject *capsule) {
    drop_capsule<ToolThreads>(capsule, THREADS_CAPSULE);
}
void drop_slot(PyObject *capsule) {
    drop_capsule<ToolThreads::Slot>(capsule, SLOT_CAPSULE);
}
void drop_queued(PyObject *capsule) {
    drop_capsule<QueuedCall>(capsule, QUEUED_CAPSULE);
}

template <class T>
PyObject *capsule_of(std::shared_ptr<T> value, const char *name, PyCapsule_Destructor destructor) {
    auto *held = new std::shared_ptr<T>(std::move(value));
    PyObject *capsule = PyCapsule_New(held, name, destructor);
    if (!capsule)
        delete held;
    return capsule;
}

// The value a capsule of `name` holds; null with the error set for anything else.
template <class T> std::shared_ptr<T> *held(PyObject *capsule, const char *name) {
    return static_cast<std::shared_ptr<T> *>(PyCapsule_GetPointer(capsule, name));
}

bool arity(const char *function, Py_ssize_t nargs, Py_ssize_t wanted) {
    if (nargs == wanted)
        return true;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", function, wanted, nargs);
    return false;
}

PyObject *tool_threads(PyObject *, PyObject *) {
    return shielded(
        [] { return capsule_of(std::make_shared<ToolThreads>(), THREADS_CAPSULE, drop_threads); });
}

PyObject *tool_slot(PyObject *, PyObject *) {
    return shielded(
        [] { return capsule_of(std::make_shared<ToolThreads::Slot>(), SLOT_CAPSULE, drop_slot); });
}

// _park(threads, slot, worker): `worker` goes idle on top of the stack.
PyObject *park_worker(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return shielded([&]() -> PyObject * {
        if (!arity("_park", nargs, 3))
            return nullptr;
        auto *threads = held<ToolThreads>(args[0], THREADS_CAPSULE);
        auto *slot = threads ? held<ToolThreads::Slot>(args[1], SLOT_CAPSULE) : nullptr;
        if (!slot)
            return nullptr;
        (*threads)->park(*slot, args[2]);
        Py_RETURN_NONE;
    });
}

// _take_idle(threads): the worker that went idle last, off the stack and not woken; or None.
PyObject *take_idle(PyObject *, PyObject *capsule) {
    return shielded([&]() -> PyObject * {
        auto *threads = held<ToolThreads>(capsule, THREADS_CAPSULE);
        if (!threads)
            return nullptr;
        std::shared_ptr<ToolThreads::Slot> slot;
        PyObject *worker = (*threads)->take(slot);
        return Py_NewRef(worker ? worker : Py_None);
    });
}

// _wake(slot): wakes the thread waiting on `slot` with no queued call.
PyObject *wake(PyObject *, PyObject *capsule) {
    return shielded([&]() -> PyObject * {
        auto *slot = held<ToolThreads::Slot>(capsule, SLOT_CAPSULE);
        if (!slot)
            return nullptr;
        (*slot)->woken.release();
        Py_RETURN_NONE;
    });
}

// _wait(slot): waits without the GIL until the thread is woken; the queued call it was handed,
// or None.
PyObject *wait_woken(PyObject *, PyObject *capsule) {
    return shielded([&]() -> PyObject * {
        auto *found = held<ToolThreads::Slot>(capsule, SLOT_CAPSULE);
        if (!found)
            return nullptr;
        std::shared_ptr<ToolThreads::Slot> slot = *found;
        {
            NoGil released;
            // The thread on top of the idle stack (the one the next call is handed to), or one
            // whose step is about to hand over the calls its reasoner proposed, looks for its
            // next call a moment before it sleeps: found so, the call costs neither thread a
            // sleep and a wake-up.
            const bool follows = calls_follow_here;
            calls_follow_here = false;
            // Only the thread on top spins: the others are further from their next call. It
            // relaxes the processor rather than yielding it, and stops spinning where spins
            // keep missing (the gauge), so that on busy cores it sleeps at once.
            bool woken = false;
            if (follows || slot->on_top.load(std::memory_order_relaxed))
                (void)spin_until(
                    follows ? follow_gauge : idle_gauge,
                    [&] {
                        woken = slot->woken.try_acquire();
                        return woken || (!follows && !slot->on_top.load(std::memory_order_relaxed));
                    },
                    follows ? CALLS_FOLLOW_SPIN : IDLE_SPIN);
            if (!woken)
                slot->woken.acquire();
        }
        std::shared_ptr<QueuedCall> queued = std::move(slot->queued);
        if (!queued)
            Py_RETURN_NONE;
        return capsule_of(std::move(queued), QUEUED_CAPSULE, drop_queued);
    });
}

PyObject *stop_idle(PyObject *, PyObject *capsule) {
    return shielded([&]() -> PyObject * {
        auto *threads = held<ToolThreads>(capsule, THREADS_CAPSULE);
        if (!threads)
            return nullptr;
        (*threads)->stop();
        Py_RETURN_NONE;
    });
}

PyObject *idle_count(PyObject *, PyObject *capsule) {
    return shielded([&]() -> PyObject * {
        auto *threads = held<ToolThreads>(capsule, THREADS_CAPSULE);
        if (!threads)
            return nullptr;
        return PyLong_FromSize_t((*threads)->idle());
    });
}

// _queued_wake(item): wakes the step of an ended call.
PyObject *queued_wake(PyObject *, PyObject *capsule) {
    return shielded([&]() -> PyObject * {
        auto *call = held<QueuedCall>(capsule, QUEUED_CAPSULE);
        if (!call)
            return nullptr;
        (*call)->wake();
        Py_RETURN_NONE;
    });
}

// _queued_start(item, record): (name, fn, args, kwargs, attempt), or None for a call abandoned
// before it started.
PyObject *queued_start(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return shielded([&]() -> PyObject * {
        if (!arity("_queued_start", nargs, 2))
            return nullptr;
        auto *call = held<QueuedCall>(args[0], QUEUED_CAPSULE);
        if (!call)
            return nullptr;
        return (*call)->start(args[1]).release();
    });
}

// _queued_end(item, result, raised, meter): the call returned `result`, or raised `raised` (not
// None).
PyObject *queued_end(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return shielded([&]() -> PyObject * {
        if (!arity("_queued_end", nargs, 4))
            return nullptr;
        auto *call = held<QueuedCall>(args[0], QUEUED_CAPSULE);
        if (!call)
            return nullptr;
        (*call)->end(args[1], args[2] == Py_None ? nullptr : args[2], args[3]);
        Py_RETURN_NONE;
    });
}

} // namespace

std::shared_ptr<ToolThreads> host_threads_of(PyObject *dispatcher, const char *method) {
    if (PyObject_HasAttrString(dispatcher, method) != 1) {
        PyErr_Clear();
        return nullptr;
    }
    Ref found = Ref::steal(PyObject_CallMethod(dispatcher, method, nullptr));
    if (!found || !PyCapsule_IsValid(found.get(), THREADS_CAPSULE)) {
        PyErr_Clear();
        return nullptr;
    }
    return *held<ToolThreads>(found.get(), THREADS_CAPSULE);
}

PyMethodDef TOOL_THREADS_DEF{"_tool_threads", tool_threads, METH_NOARGS,
                             "The idle stack of a dispatcher's pool."};
PyMethodDef TOOL_SLOT_DEF{"_tool_slot", tool_slot, METH_NOARGS,
                          "What one pool thread waits on while idle."};
PyMethodDef PARK_DEF{"_park", method_cast(park_worker), METH_FASTCALL,
                     "_park(threads, slot, worker): the worker goes idle."};
PyMethodDef TAKE_IDLE_DEF{"_take_idle", take_idle, METH_O,
                          "The worker that went idle last, taken off the stack, or None."};
PyMethodDef WAKE_DEF{"_wake", wake, METH_O, "Wakes the thread waiting on a slot."};
PyMethodDef WAIT_DEF{"_wait", wait_woken, METH_O,
                     "Waits, without the GIL, to be woken; the queued call handed over, or None."};
PyMethodDef STOP_IDLE_DEF{"_stop_idle", stop_idle, METH_O,
                          "Wakes every idle thread with nothing and takes no more."};
PyMethodDef IDLE_COUNT_DEF{"_idle_count", idle_count, METH_O, "How many threads wait idle."};
PyMethodDef QUEUED_WAKE_DEF{"_queued_wake", queued_wake, METH_O,
                            "Wakes the step of an ended queued call."};
PyMethodDef QUEUED_START_DEF{
    "_queued_start", method_cast(queued_start), METH_FASTCALL,
    "_queued_start(item, record): (name, fn, args, kwargs, attempt) or None."};
PyMethodDef QUEUED_END_DEF{"_queued_end", method_cast(queued_end), METH_FASTCALL,
                           "_queued_end(item, result, raised, meter)."};

} // namespace qm::py
