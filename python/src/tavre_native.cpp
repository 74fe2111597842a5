// tavre._native: the engine for Python, over the C++ layer (tavre.hpp). The engine queues
// its events for the host (OPT_EVENT_QUEUE), so no Python code ever runs on an engine
// thread: drain() delivers them on the calling thread, with the GIL released while the
// engine hands them over. Results stay HRESULT numbers here; the Python package turns
// failures into exceptions.
#include <tavre/tavre.hpp>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace {

// The 32-bit code as Python shows it best: 0x80800194, not a negative number.
uint32_t Code(HRESULT hr) { return static_cast<uint32_t>(hr); }

using EventTuple = std::tuple<uint32_t, uintptr_t, int64_t, uint32_t, py::bytes>;

class NativeEngine {
public:
    NativeEngine() {
        HRESULT hr = S_OK;
        m_engine = tavre::Engine::Create(&hr);
        if (!m_engine) throw std::runtime_error("CreateTAVRE failed: " + tavre::ResultText(hr));
        // Before Init: from the first event on, everything waits for drain().
        m_engine.QueueEvents(EVENT_QUEUE_MERGED);
    }

    uint32_t Init(const std::string& folder) {
        auto events = m_events;
        return Code(m_engine.Init(folder, [events](const tavre::Event& e) {
            std::lock_guard<std::mutex> lock(events->mutex);
            events->drained.push_back(e);
        }));
    }
    uint32_t Uninit() { return Code(m_engine.Uninit()); }
    uint32_t SetOption(int32_t option, uintptr_t value) { return Code(m_engine.SetOption(option, value)); }
    uint32_t SetOptionText(int32_t option, const std::string& text) { return Code(m_engine.SetOption(option, text)); }

    std::tuple<uint32_t, uint32_t> Add(const std::string& url, const std::string& md5, const std::string& name) {
        uint32_t id = 0;
        const HRESULT hr = m_engine.AddTask(url, &id, md5, name);
        return {Code(hr), id};
    }
    uint32_t Start(uint32_t id) { return Code(m_engine.StartTask(id)); }
    uint32_t Pause(uint32_t id) { return Code(m_engine.PauseTask(id)); }
    uint32_t Remove(uint32_t id) { return Code(m_engine.RemoveTask(id)); }
    uint32_t StartAll() { return Code(m_engine.StartAllTasks()); }
    uint32_t PauseAll() { return Code(m_engine.PauseAllTasks()); }
    uint32_t StopAll(bool returnList) { return Code(m_engine.StopAllTasks(returnList)); }
    uint32_t LoadList(const std::string& text) { return Code(m_engine.LoadTaskList(text)); }
    std::vector<uint32_t> TaskIds() const { return m_engine.TaskIds(); }

    std::tuple<uint32_t, std::string> TaskList() const {
        std::string text;
        const HRESULT hr = m_engine.GetTaskList(&text);
        return {Code(hr), text};
    }

    // A snapshot of the record, or None when the id is in no table.
    std::optional<py::dict> Task(uint32_t id) const {
        tavre::Task task;
        {
            py::gil_scoped_release release;
            task = m_engine.GetTask(id);
        }
        if (!task) return std::nullopt;
        const tavre::TaskFailure failure = task.FailureCause();
        py::dict d;
        d["id"] = task.Id();
        d["status"] = task.Status();
        d["downloaded"] = task.DownloadedBytes();
        d["file_size"] = task.FileSize();
        d["md5_checked"] = task.Md5CheckedSize();
        d["size_unknown"] = task.SizeUnknown();
        d["supports_partial"] = task.SupportsPartial();
        d["folder"] = task.FilePath();
        d["name"] = task.FileName();
        d["url"] = task.Url();
        d["restart_count"] = task.UInt32(PROP_RESTART_COUNT);
        d["http_status"] = failure.httpStatus;
        d["http_reason"] = failure.httpReason;
        d["cause"] = failure.cause;
        d["permanent"] = failure.permanent;
        return d;
    }

    intptr_t EventHandle() const { return m_engine.EventHandle(); }

    // Delivers the waiting events on this thread: (event, param1, param2, result, text).
    std::tuple<uint32_t, std::vector<EventTuple>> Drain(uint32_t max) {
        HRESULT hr = S_OK;
        std::vector<tavre::Event> taken;
        {
            py::gil_scoped_release release;
            hr = m_engine.DrainEvents(max);
            std::lock_guard<std::mutex> lock(m_events->mutex);
            taken.swap(m_events->drained);
        }
        std::vector<EventTuple> out;
        out.reserve(taken.size());
        for (const tavre::Event& e : taken) {
            out.emplace_back(e.event, e.param1, e.param2, Code(e.result), py::bytes(e.text));
        }
        return {Code(hr), std::move(out)};
    }

    // Releases the engine (Uninit runs with the last reference).
    void Close() {
        py::gil_scoped_release release;
        m_engine = tavre::Engine();
    }

private:
    struct Drained {
        std::mutex mutex;
        std::vector<tavre::Event> drained;
    };
    tavre::Engine m_engine;
    // Shared with the callback, which the engine may release after this object.
    std::shared_ptr<Drained> m_events = std::make_shared<Drained>();
};

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "The tavre engine's native layer; use the tavre package instead.";
    using Release = py::call_guard<py::gil_scoped_release>;
    py::class_<NativeEngine>(m, "NativeEngine")
        .def(py::init<>())
        .def("init", &NativeEngine::Init, Release())
        .def("uninit", &NativeEngine::Uninit, Release())
        .def("set_option", &NativeEngine::SetOption, Release())
        .def("set_option_text", &NativeEngine::SetOptionText, Release())
        .def("add", &NativeEngine::Add, Release())
        .def("start", &NativeEngine::Start, Release())
        .def("pause", &NativeEngine::Pause, Release())
        .def("remove", &NativeEngine::Remove, Release())
        .def("start_all", &NativeEngine::StartAll, Release())
        .def("pause_all", &NativeEngine::PauseAll, Release())
        .def("stop_all", &NativeEngine::StopAll, Release())
        .def("load_list", &NativeEngine::LoadList, Release())
        .def("task_ids", &NativeEngine::TaskIds, Release())
        .def("task_list", &NativeEngine::TaskList, Release())
        .def("task", &NativeEngine::Task)
        .def("event_handle", &NativeEngine::EventHandle, Release())
        .def("drain", &NativeEngine::Drain, py::arg("max") = 0)
        .def("close", &NativeEngine::Close);
    m.def("result_text", [](uint32_t code) { return tavre::ResultText(static_cast<HRESULT>(code)); });
    m.def("result_name", [](uint32_t code) -> std::optional<std::string> {
        const char* name = tavre::ResultName(static_cast<HRESULT>(code));
        if (name == nullptr) return std::nullopt;
        return std::string(name);
    });
    m.attr("VERSION") = TAVRE_VERSION_STRING;
}
