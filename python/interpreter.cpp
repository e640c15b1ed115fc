// python/interpreter.cpp: the door that engine threads pass to take the GIL, and its exit hook.
#include "python/interpreter.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace qm::py {
namespace {

// How long the exit hook waits for sections already inside to finish. A judge that never
// returns must not keep the process from exiting.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(5);

std::atomic<bool> closed{false};
// Threads that passed the door and have not left their section (or, coming back from NoGil, not
// yet taken the GIL). The door and the hook read each other's writes in sequentially consistent
// order, so either the thread sees the door closed or the hook sees the thread.
std::atomic<int> inside{0};

// The thread that closed the door: the one that finalises the interpreter, which CPython never
// ends, so it may still come and go (an exit callback that runs after the hook may use the
// engine).
std::atomic<std::thread::id> closer{};

bool pass_door() {
    inside.fetch_add(1);
    if (closed.load() && closer.load() != std::this_thread::get_id()) {
        inside.fetch_sub(1);
        return false;
    }
    return true;
}

void leave() {
    inside.fetch_sub(1);
}

// Run by `atexit` on the exiting thread, with the GIL, before finalisation begins.
PyObject *close_interpreter(PyObject *, PyObject *) {
    closer.store(std::this_thread::get_id());
    closed.store(true);
    const auto deadline = std::chrono::steady_clock::now() + DRAIN_LIMIT;
    while (inside.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        // Hand the GIL to the sections inside, so that they can finish.
        PyThreadState *save = PyEval_SaveThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PyEval_RestoreThread(save);
    }
    Py_RETURN_NONE;
}

PyMethodDef CLOSE_DEF{"_close_interpreter", close_interpreter, METH_NOARGS,
                      "Stops engine threads from entering the exiting interpreter."};

} // namespace

bool watch_interpreter_exit() {
    static bool watching = false;
    if (watching || PyInterpreterState_GetID(PyInterpreterState_Get()) != 0)
        return true;
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit)
        return false;
    Ref hook = Ref::steal(PyCFunction_NewEx(&CLOSE_DEF, nullptr, nullptr));
    if (!hook)
        return false;
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!done)
        return false;
    watching = true;
    return true;
}

bool interpreter_open() {
    return !closed.load();
}

void park_thread() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

namespace {

// A thread the interpreter did not start (a run time's worker) keeps the thread state its first
// section made, so that later sections only take the GIL: a state made and deleted around every
// section costs far more than a short section (each new state maps a fresh frame stack on its
// first call). The state is deleted when the thread ends, or left to the process once the
// interpreter has begun to exit.
class KeptThreadState {
public:
    KeptThreadState() = default;
    KeptThreadState(const KeptThreadState &) = delete;
    KeptThreadState &operator=(const KeptThreadState &) = delete;

    // Called in a section, with the GIL, on a thread whose state that section made.
    void keep() {
        if (kept_)
            return;
        PyGILState_STATE held = PyGILState_Ensure(); // one more hold; the GIL is already ours
        (void)held;
        kept_ = true;
    }

    ~KeptThreadState() {
        if (!kept_ || !pass_door())
            return;
        PyGILState_Ensure();                   // takes the GIL back with the kept state
        PyGILState_Release(PyGILState_LOCKED); // that hold, keeping the GIL
        PyGILState_Release(PyGILState_LOCKED); // the kept hold: deletes the state, frees the GIL
        leave();
    }

private:
    bool kept_ = false;
};

thread_local KeptThreadState kept_state;

} // namespace

GilSection::GilSection() {
    if (!pass_door())
        return;
    const bool foreign = PyGILState_GetThisThreadState() == nullptr;
    state_ = PyGILState_Ensure();
    entered_ = true;
    if (foreign)
        kept_state.keep();
}

GilSection::~GilSection() {
    if (!entered_)
        return;
    PyGILState_Release(state_);
    leave();
}

NoGil::~NoGil() {
    if (!pass_door())
        park_thread();
    PyEval_RestoreThread(save_);
    leave();
}

SharedRef::~SharedRef() {
    if (!o_)
        return;
    GilSection gil;
    if (gil)
        Py_DECREF(o_);
}

} // namespace qm::py
