// The X11 CLIPBOARD owner behind clipboard.hpp.
//
// Threads: the window's thread calls open / set_data / close; the owner
// thread alone uses the Display after construction. The two share the served
// paths and a pending "take ownership" request under one mutex; a pipe wakes
// the owner thread, which waits in poll() on the pipe and the X connection.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/named_thread.hpp"
#include "platform/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's macro would hide morva::Status below.
#undef Status

namespace morva::platform {
namespace {

constexpr const char* kOwnerThreadName = "morva-clipboard-owner";
constexpr std::chrono::seconds kOwnerAnswerDeadline{2};

// Xlib's default handler ends the process on any protocol error; a requestor
// whose window is gone before the answer must not. Errors of other displays
// go to the handler that was installed before.
std::mutex g_error_mutex;
std::vector<Display*> g_owner_displays;
XErrorHandler g_previous_handler = nullptr;

// Protocol errors on a registered display are dropped by returning 0. The inner block releases
// g_error_mutex before the previous handler runs, so foreign code does not run under the lock.
int owner_error_handler(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_error_mutex);
    for (Display* d : g_owner_displays)
      if (d == display) return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

void owner_display_register(Display* display) {
  std::lock_guard lock(g_error_mutex);
  if (g_owner_displays.empty()) {
    XErrorHandler previous = XSetErrorHandler(owner_error_handler);
    // Unregistering leaves the handler installed, so a later registration can get
    // owner_error_handler back as the previous one. Storing it would make the handler call itself
    // without end.
    if (previous != owner_error_handler) g_previous_handler = previous;
  }
  g_owner_displays.push_back(display);
}

void owner_display_unregister(Display* display) {
  std::lock_guard lock(g_error_mutex);
  std::erase(g_owner_displays, display);
}

struct Atoms {
  Atom clipboard, targets, timestamp, uri_list, gnome_files, utf8, probe;
};

// State passed between the calling thread and the owner thread, guarded by mutex. take_pending
// carries the request one way, take_answer the result back, and answered signals that the result
// is there.
struct Shared {
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::string> paths;
  bool owned = false;
  Time owned_since = CurrentTime;
  bool take_pending = false;
  std::optional<morva::Status> take_answer;
  bool stop = false;
};

class X11ClipboardOwner final : public ClipboardBackend {
 public:
  X11ClipboardOwner(Display* display, Window window, Atoms atoms, int wake_read, int wake_write)
      : display_(display), window_(window), atoms_(atoms), wake_read_(wake_read), wake_write_(wake_write) {}
  // The owner thread can be waiting in poll() without a timeout, so stop is set first and the wake
  // byte makes it look. The join comes before the X calls because the thread uses the same
  // Display.
  ~X11ClipboardOwner() override {
    {
      std::lock_guard lock(shared_.mutex);
      shared_.stop = true;
    }
    wake();
    if (thread_) (void)thread_->join();
    owner_display_unregister(display_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
    ::close(wake_read_);
    ::close(wake_write_);
  }

  morva::Status start() {
    auto started = spawn_named(kOwnerThreadName, [this] { serve(); });
    if (!started) return fail(started.error());
    thread_.emplace(std::move(*started));
    return {};
  }

  // Hands the request to serve() and waits for its answer. An old answer is cleared first, or the
  // wait would end at once with the result of an earlier call.
  morva::Status open() override {
    std::unique_lock lock(shared_.mutex);
    shared_.take_pending = true;
    shared_.take_answer.reset();
    lock.unlock();
    wake();
    lock.lock();
    if (!shared_.answered.wait_for(lock, kOwnerAnswerDeadline, [&] { return shared_.take_answer.has_value(); })) {
      // Withdraws the request if the owner thread has not picked it up yet, so that it is not
      // carried out after the caller was told of a failure.
      shared_.take_pending = false;
      return fail(ErrorKind::TimedOut, "the X clipboard owner did not answer");
    }
    morva::Status answer = std::move(*shared_.take_answer);
    shared_.take_answer.reset();
    opened_ = answer.has_value();
    return answer;
  }

  morva::Status set_data(std::uint32_t format, std::vector<std::uint8_t> block) override {
    if (!opened_) return fail(ErrorKind::Other, "the clipboard is not open");
    if (format != kClipboardFormatHdrop)
      return fail(ErrorKind::Unsupported, "clipboard format " + std::to_string(format) + " is not served here");
    std::vector<std::string> paths = MORVA_TRY(dropfiles_block_paths(block));
    std::lock_guard lock(shared_.mutex);
    shared_.paths = std::move(paths);
    return {};
  }

  morva::Status close() override {
    opened_ = false;
    return {};
  }

 private:
  void wake() {
    const char byte = 1;
    // Only EINTR is retried. On a full pipe the non-blocking write fails, which loses nothing: the
    // bytes already there wake poll().
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
  }

  void wake_drain() {
    char buf[64];
    while (::read(wake_read_, buf, sizeof buf) > 0) {
    }
  }

  // A server timestamp: a zero-length append to a property of our window,
  // and the time of its PropertyNotify.
  Time server_time() {
    XChangeProperty(display_, window_, atoms_.probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    XWindowEvent(display_, window_, PropertyChangeMask, &event);
    return event.xproperty.time;
  }

  morva::Status ownership_take() {
    const Time now = server_time();
    XSetSelectionOwner(display_, atoms_.clipboard, window_, now);
    if (XGetSelectionOwner(display_, atoms_.clipboard) != window_)
      return fail(ErrorKind::ResourceBusy, "another X client holds the clipboard");
    std::lock_guard lock(shared_.mutex);
    shared_.owned = true;
    shared_.owned_since = now;
    return {};
  }

  std::string text_of(Atom target, const std::vector<std::string>& paths) const {
    std::string out;
    if (target == atoms_.gnome_files) out = "copy";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (target == atoms_.uri_list) {
        out += file_uri(paths[i]) + "\r\n";
      } else if (target == atoms_.gnome_files) {
        out += '\n';
        out += file_uri(paths[i]);
      } else {
        if (i) out += "\n";
        out += paths[i];
      }
    }
    return out;
  }

  // Writes the answer into the requestor's property; false when the target
  // is not served.
  bool answer_write(const XSelectionRequestEvent& request, Atom property) {
    std::vector<std::string> paths;
    Time since;
    {
      std::lock_guard lock(shared_.mutex);
      // Owning the selection is not enough: while no paths are stored, requests are refused. The
      // paths are copied so that the X calls below run without the mutex.
      if (!shared_.owned || shared_.paths.empty()) return false;
      paths = shared_.paths;
      since = shared_.owned_since;
    }
    if (request.target == atoms_.targets) {
      // Xlib takes format 32 data as an array of long, even where long has 64 bits; the count
      // passed with it is in elements, not bytes.
      const long targets[] = {static_cast<long>(atoms_.targets), static_cast<long>(atoms_.timestamp),
                              static_cast<long>(atoms_.uri_list), static_cast<long>(atoms_.gnome_files),
                              static_cast<long>(atoms_.utf8)};
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(targets), 5);
      return true;
    }
    if (request.target == atoms_.timestamp) {
      const long value = static_cast<long>(since);
      XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&value), 1);
      return true;
    }
    if (request.target != atoms_.uri_list && request.target != atoms_.gnome_files && request.target != atoms_.utf8)
      return false;
    const std::string text = text_of(request.target, paths);
    // No incremental transfers: an answer must fit one request.
    const long max_request = std::max(XExtendedMaxRequestSize(display_), XMaxRequestSize(display_));
    // Request sizes are in units of 4 bytes, and 256 bytes are left for the request header. A
    // limit of 65535 units is 262140 bytes, so text of up to 261884 bytes is sent.
    // XExtendedMaxRequestSize gives 0 without the extension, hence the larger of the two.
    if (text.size() + 256 > static_cast<std::size_t>(max_request) * 4) return false;
    XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    return true;
  }

  // A reply goes out for a refused request too, because the requestor waits for one; property None
  // in the reply means refusal.
  void selection_request(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Older clients may send None as the property; the target then names it.
    const Atom property = request.property == None ? request.target : request.property;
    if (request.selection == atoms_.clipboard && answer_write(request, property)) reply.property = property;
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void events_handle() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == SelectionRequest) {
        selection_request(event.xselectionrequest);
      } else if (event.type == SelectionClear && event.xselectionclear.selection == atoms_.clipboard) {
        // Another client took the selection. With owned false, answer_write refuses until a new
        // open succeeds.
        std::lock_guard lock(shared_.mutex);
        shared_.owned = false;
        shared_.paths.clear();
      }
    }
  }

  // Each pass handles X events, then stop, then a pending take, and only then sleeps. Callers set
  // their flag before writing the wake byte, and the pipe is drained before the flags are read
  // again, so a request made meanwhile is not missed.
  void serve() {
    const int x_fd = ConnectionNumber(display_);
    for (;;) {
      events_handle();
      bool take = false;
      {
        std::lock_guard lock(shared_.mutex);
        if (shared_.stop) break;
        take = std::exchange(shared_.take_pending, false);
      }
      if (take) {
        morva::Status taken = ownership_take();
        {
          std::lock_guard lock(shared_.mutex);
          shared_.take_answer = std::move(taken);
        }
        shared_.answered.notify_all();
        // Goes round again instead of polling: the round trips in ownership_take can leave events
        // in Xlib's own queue, where poll() on the socket does not see them.
        continue;
      }
      XFlush(display_);
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) wake_drain();
    }
    XFlush(display_);
  }

  Display* display_;
  Window window_;
  Atoms atoms_;
  int wake_read_;
  int wake_write_;
  Shared shared_;
  bool opened_ = false;
  std::optional<WorkerHandle<morva::Status>> thread_;
};

}  // namespace

Result<std::unique_ptr<ClipboardBackend>> x11_clipboard_owner_start(const std::string& display_name) {
  // Must come before other Xlib calls, since the Display is opened on this thread and then used by
  // the owner thread.
  XInitThreads();
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display)
    return fail(ErrorKind::NotConnected,
                "could not open the X display" + (display_name.empty() ? std::string() : " " + display_name));
  owner_display_register(display);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  // server_time waits for a PropertyNotify on this window and would block forever without this
  // mask. SelectionRequest and SelectionClear arrive without any mask.
  XSelectInput(display, window, PropertyChangeMask);
  Atoms atoms{XInternAtom(display, "CLIPBOARD", False),   XInternAtom(display, "TARGETS", False),
              XInternAtom(display, "TIMESTAMP", False),   XInternAtom(display, "text/uri-list", False),
              XInternAtom(display, "x-special/gnome-copied-files", False), XInternAtom(display, "UTF8_STRING", False),
              XInternAtom(display, "MORVA_CLIPBOARD_TIME", False)};
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int e = errno;
    owner_display_unregister(display);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return fail_errno(e, "clipboard owner wake pipe");
  }
  // From here the owner holds the display, the window and both pipe ends, and its destructor frees
  // them, also when start fails; thread_ is then empty and there is nothing to join.
  auto owner = std::make_unique<X11ClipboardOwner>(display, window, atoms, wake[0], wake[1]);
  MORVA_CHECK(owner->start());
  return std::unique_ptr<ClipboardBackend>(std::move(owner));
}

}  // namespace morva::platform
