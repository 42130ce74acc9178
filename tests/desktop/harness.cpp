/*
 * Starts Xvfb and dbus-daemon as child processes, reads the display number and bus address they
 * write to pipes, and then inspects programs that run against them. The tray watcher needs the bus
 * address and the Xlib connection needs the display number, so start() brings these up in that
 * order. The watcher answers D-Bus calls on its own thread and main context, and shares its list
 * of tray items with the test's thread under a mutex. Tray queries travel over the watcher's
 * connection, so they need a session started with trayHost; window queries use the Xlib
 * connection. CompanionProcess stands apart from the session and is given its display and bus
 * through its environment.
 */
#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/png.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

// A helper program with standard output and error in files, and `passFd` (a pipe's write end)
// as descriptor `asFd`.
std::optional<testsupport::Child> spawn(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env,
                                        const std::string& outPath, const std::string& errPath,
                                        int passFd = -1, int asFd = -1) {
  testsupport::ChildOptions o{
      .env = env, .stdoutPath = outPath, .stderrPath = errPath, .stdinNull = true};
  // A negative passFd hands over no descriptor; launched companions use that default.
  if (passFd >= 0) o.fds.emplace_back(passFd, asFd);
  auto c = testsupport::Child::spawn(argv, o);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// The first line a helper writes to fd, empty when none came in time.
std::string readLine(int fd, std::chrono::milliseconds limit) {
  // Both callers want one line and then close the descriptor, so nothing needs pending after this
  // call.
  std::string pending;
  return testsupport::readLine(fd, pending, limit).value_or("");
}

// Searches the test's own PATH from left to right and returns the first executable match, or an
// empty string. The helpers are started by this full path because their own environment has just
// /usr/bin:/bin, which may not hold them.
std::string whichProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream ss(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// A file that cannot be opened reads as empty. The content is what has been written so far, so the
// output of a running program may be incomplete.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// GDBus checks incoming calls against this description and rejects unknown methods or wrong
// argument types itself, which is why onCall can unpack its string without checking the type.
constexpr char kWatcherXml[] = R"(<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
 <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

}  // namespace

// Uses the same search as DesktopSession::start, so a test that skips on false agrees with what
// start would find.
bool haveProgram(const std::string& name) {
  return !whichProgram(name).empty();
}

// ---- the session: X server, bus, tray host ----

struct DesktopSession::Impl {
  // A context of its own lets the watcher answer while the test's thread is blocked or runs
  // another loop.
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  // Set by the watcher thread before startWatcher returns, and null in a session without a tray
  // host.
  GDBusConnection* conn = nullptr;
  std::thread thread;
  // Guards items, which the watcher thread appends to while the test's thread copies it.
  mutable std::mutex mu;
  // In order of registration. Nothing removes entries, so an item that registers twice is listed
  // twice.
  std::vector<std::string> items;
  ::Display* x = nullptr;

  // Runs on the watcher's thread. A host registration needs no bookkeeping and just gets the empty
  // reply.
  static void onCall(GDBusConnection* c, const char* sender, const char*, const char*,
                     const char* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      // A program may register with an object path or with a bus name. From sender ":1.7",
      // "/tray/item" becomes ":1.7/tray/item"; the name "org.example.App" becomes
      // "org.example.App/StatusNotifierItem". Either way the id contains a slash, which splitItem
      // relies on.
      std::string id =
          arg[0] == '/' ? std::string(sender) + arg : std::string(arg) + "/StatusNotifierItem";
      {
        std::lock_guard lk(self->mu);
        self->items.push_back(id);
      }
      g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", id.c_str()), nullptr);
    }
    // The null value is sent as an empty reply and inv is given up here. Since the item is stored
    // first, a program that has its reply is already in trayItems.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  // A host is reported as present so that programs which ask first will show their tray item. The
  // two scalar properties return early; what is left is RegisteredStatusNotifierItems, built under
  // the lock.
  static GVariant* onGet(GDBusConnection*, const char*, const char*, const char*, const char* prop,
                         GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lk(self->mu);
    for (const auto& s : self->items) g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_builder_end(&b);
  }

  // Blocks until the thread has the bus name or has failed. The thread borrows ready from this
  // stack frame, so it must not touch it after setting the value.
  bool startWatcher(const std::string& address, std::string* why) {
    std::promise<std::string> ready;
    auto fut = ready.get_future();
    ctx = g_main_context_new();
    loop = g_main_loop_new(ctx, FALSE);
    thread = std::thread([this, address, &ready] {
      // Must come before the object is registered: GDBus delivers onCall and onGet to the context
      // that is the thread's default at registration, and this thread's loop runs ctx.
      g_main_context_push_thread_default(ctx);
      GError* err = nullptr;
      // A private connection rather than the process-wide shared one. The message bus flag makes
      // it say Hello to the daemon, without which it would have no unique name.
      conn = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      if (conn == nullptr) {
        ready.set_value(std::string("bus: ") + (err ? err->message : "?"));
        g_clear_error(&err);
        return;
      }
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vt = {&Impl::onCall, &Impl::onGet, nullptr, {}};
      // The object is exported before the name is requested, so a program that sees the name
      // appear finds the object behind it.
      g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &vt,
                                        this, nullptr, nullptr);
      // The registration holds its own reference to the interface description.
      g_dbus_node_info_unref(info);
      // A synchronous call works before the loop runs because GDBus reads replies on its own
      // worker thread.
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      if (r == nullptr) {
        ready.set_value(std::string("own name: ") + (err ? err->message : "?"));
        g_clear_error(&err);
        return;
      }
      g_variant_unref(r);
      // An empty string means success. Calls that arrive before the loop starts wait in ctx and
      // are handled once it runs.
      ready.set_value("");
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
    // Besides the result, this makes the thread's write to conn visible here.
    std::string e = fut.get();
    if (!e.empty()) {
      *why = e;
      return false;
    }
    return true;
  }

  // Blocks the calling thread for at most 5 seconds. The caller owns the result; null stands for
  // every failure, including a reply that does not match type, and the error text is dropped. A
  // null type accepts any reply.
  GVariant* call(const std::string& dest, const std::string& path, const char* iface,
                 const char* method, GVariant* params, const char* type) const {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), iface, method,
                                              params, type ? G_VARIANT_TYPE(type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_clear_error(&err);
    return r;
  }

  ~Impl() {
    // The quit runs inside the loop: a quit before the thread has entered g_main_loop_run would
    // be forgotten by it, and the join would wait for ever.
    if (loop != nullptr) {
      // If startWatcher failed, the thread has already left without running the loop; the source
      // then goes away with ctx.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_source_attach(quit, ctx);
      g_source_unref(quit);
    }
    // The thread's callbacks use conn and this object, so it has to end before either is torn
    // down.
    if (thread.joinable()) thread.join();
    if (conn != nullptr) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    if (loop != nullptr) g_main_loop_unref(loop);
    if (ctx != nullptr) g_main_context_unref(ctx);
    if (x != nullptr) XCloseDisplay(x);
  }
};

// On failure returns null with the reason in why, and the destructor of the half-built session
// stops whatever was already started.
std::unique_ptr<DesktopSession> DesktopSession::start(const std::string& dir, std::string* why,
                                                      bool trayHost) {
  auto s = std::unique_ptr<DesktopSession>(new DesktopSession());
  s->impl_ = std::make_unique<Impl>();
  int xp[2], bp[2];
  // Close-on-exec keeps the pipe ends out of unrelated children; spawn passes on the one end each
  // helper needs.
  if (pipe2(xp, O_CLOEXEC) != 0 || pipe2(bp, O_CLOEXEC) != 0) {
    *why = "pipe";
    return nullptr;
  }
  // With -displayfd the server picks a free display number and writes it to descriptor 3, so
  // sessions running side by side do not collide. -noreset keeps the server's state when its last
  // client disconnects.
  s->xvfb_ = spawn({whichProgram("Xvfb"), "-displayfd", "3", "-screen", "0", "1280x800x24",
                    "-nolisten", "tcp", "-noreset"},
                   {"PATH=/usr/bin:/bin"}, dir + "/xvfb.out", dir + "/xvfb.err", xp[1], 3);
  // With the parent's copy closed, the pipe can reach end of file if the helper exits without
  // writing.
  close(xp[1]);
  std::string num = readLine(xp[0], std::chrono::seconds(15));
  close(xp[0]);
  if (!s->xvfb_ || num.empty()) {
    *why = "Xvfb did not start: " + slurp(dir + "/xvfb.err");
    return nullptr;
  }
  // The server writes the bare number: "99" becomes ":99".
  s->display_ = ":" + num;
  // --nofork keeps the daemon our direct child, so the stop in the destructor reaches it.
  s->dbus_ = spawn(
      {whichProgram("dbus-daemon"), "--session", "--nofork", "--nopidfile", "--print-address=4"},
      {"PATH=/usr/bin:/bin"}, dir + "/dbus.out", dir + "/dbus.err", bp[1], 4);
  close(bp[1]);
  s->bus_ = readLine(bp[0], std::chrono::seconds(15));
  close(bp[0]);
  if (!s->dbus_ || s->bus_.empty()) {
    *why = "dbus-daemon did not start: " + slurp(dir + "/dbus.err");
    return nullptr;
  }
  if (trayHost && !s->impl_->startWatcher(s->bus_, why)) return nullptr;
  s->impl_->x = XOpenDisplay(s->display_.c_str());
  if (s->impl_->x == nullptr) {
    *why = "cannot open " + s->display_;
    return nullptr;
  }
  return s;
}

DesktopSession::~DesktopSession() {
  // The connections close while their servers still run: Xlib ends the whole process when it finds
  // its server gone.
  impl_.reset();
  if (dbus_) dbus_->stop(2s);
  if (xvfb_) xvfb_->stop(2s);
}

std::vector<std::string> DesktopSession::trayItems() const {
  std::lock_guard lk(impl_->mu);
  return impl_->items;
}

namespace {
// Splits at the first slash, so ":1.7/tray/item" gives ":1.7" and "/tray/item". The item must
// contain a slash; substr throws without one.
std::pair<std::string, std::string> splitItem(const std::string& item) {
  size_t slash = item.find('/');
  return {item.substr(0, slash), item.substr(slash)};
}
}  // namespace

std::string DesktopSession::trayProperty(const std::string& item, const std::string& name) const {
  auto [dest, path] = splitItem(item);
  GVariant* r =
      impl_->call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (r == nullptr) return {};
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out;
  // Menu is an object path, not a string, and trayMenuLabels and clickTrayMenu need it. Values of
  // other types come back as empty text.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

namespace {
// The id is what the program expects back in a click event; labels need not be unique.
struct MenuEntry {
  int id;
  std::string label;
};
}  // namespace

static std::vector<MenuEntry> menuEntries(const DesktopSession::Impl& im, const std::string& dest,
                                          const std::string& menuPath) {
  std::vector<MenuEntry> out;
  // Asks for everything below the root entry 0: depth -1 means no limit, and the empty name list
  // means all properties. The reply is a revision and the root's layout, whose third field holds
  // the children.
  GVariant* r =
      im.call(dest, menuPath, "com.canonical.dbusmenu", "GetLayout",
              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (r == nullptr) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is wrapped in a variant of its own and has to be unwrapped before its fields can
    // be read. Submenu entries in sub are not followed, so the result is the top level.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    int id = 0;
    GVariant* props = nullptr;
    GVariant* sub = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
    // Both stay null when the property is absent. They point into props, so the text is copied
    // before props is released.
    const char* label = nullptr;
    const char* type = nullptr;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    std::string text = label != nullptr ? label : "";
    if (type != nullptr && std::strcmp(type, "separator") == 0) text.clear();
    out.push_back({id, text});
    g_variant_unref(props);
    g_variant_unref(sub);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

std::vector<std::string> DesktopSession::trayMenuLabels(const std::string& item) const {
  auto [dest, path] = splitItem(item);
  std::vector<std::string> out;
  for (const auto& e : menuEntries(*impl_, dest, trayProperty(item, "Menu"))) {
    out.push_back(e.label);
  }
  return out;
}

// Reads the menu afresh so that the id is current, and clicks the first entry with the label. True
// means the program answered the event, not that the action it triggers has finished.
bool DesktopSession::clickTrayMenu(const std::string& item, const std::string& label) const {
  auto [dest, path] = splitItem(item);
  std::string menu = trayProperty(item, "Menu");
  for (const auto& e : menuEntries(*impl_, dest, menu)) {
    if (e.label != label) continue;
    GVariant* r =
        impl_->call(dest, menu, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r == nullptr) return false;
    g_variant_unref(r);
    return true;
  }
  return false;
}

// ---- X11 ----

namespace {
// Reads up to 1024 units of 32 bits, that is 4096 bytes. A window without the property, or with
// one of another type, has an empty title.
std::string windowTitle(::Display* x, Window w) {
  Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
  Atom netName = XInternAtom(x, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(x, w, netName, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
          Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return title;
}

// Searches depth first, testing a window before its children, so a window is found even when
// nested inside another. An empty title would match the first untitled window, beginning with w
// itself.
Window findTitled(::Display* x, Window w, const std::string& title) {
  if (windowTitle(x, w) == title) return w;
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(x, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) found = findTitled(x, kids[i], title);
  if (kids != nullptr) XFree(kids);
  return found;
}

// Xlib's default handler ends the process on a protocol error. A window can vanish between being
// listed and being queried; with this handler the query just fails.
int ignoreErrors(::Display*, XErrorEvent*) {
  return 0;
}
}  // namespace

unsigned long DesktopSession::findMainWindow() const {
  return findWindow("qorv companion");
}

unsigned long DesktopSession::findWindow(const std::string& title) const {
  // The handler applies to the whole process and stays installed, so it also covers later calls on
  // a window id obtained here.
  XSetErrorHandler(&ignoreErrors);
  ::Display* x = impl_->x;
  return findTitled(x, DefaultRootWindow(x), title);
}

// Returns 0 both for a window without the hint and for window 0, so a failed findWindow can be
// passed straight in.
unsigned long DesktopSession::transientFor(unsigned long window) const {
  Window owner = 0;
  if (window == 0 || !XGetTransientForHint(impl_->x, window, &owner)) return 0;
  return owner;
}

bool DesktopSession::mapped(unsigned long window) const {
  XWindowAttributes a;
  if (window == 0 || !XGetWindowAttributes(impl_->x, window, &a)) return false;
  // IsViewable requires every ancestor to be mapped too; a mapped window inside an unmapped parent
  // counts as not mapped.
  return a.map_state == IsViewable;
}

void DesktopSession::sendClose(unsigned long window) const {
  ::Display* x = impl_->x;
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  // This asks the program to close rather than destroying the window, so its own close handling
  // runs. Format 32 makes data.l the part that is sent.
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.format = 32;
  ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(x, window, False, NoEventMask, &ev);
  // Xlib buffers requests; without the flush the message could sit here while the test waits for
  // its effect.
  XFlush(x);
}

std::optional<std::pair<int, int>> DesktopSession::minimumSize(unsigned long window) const {
  XSizeHints hints{};
  long supplied = 0;
  // The hints can be present without a minimum size, so the PMinSize flag decides.
  if (window == 0 || !XGetWMNormalHints(impl_->x, window, &hints, &supplied) ||
      (hints.flags & PMinSize) == 0)
    return std::nullopt;
  return std::pair{hints.min_width, hints.min_height};
}

bool DesktopSession::hasIcon(unsigned long window) const {
  ::Display* x = impl_->x;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The property starts with the icon's width and height, so four values are enough to tell that
  // one is there. The pixels are not examined.
  bool any = XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_ICON", False), 0, 4, False,
                                XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
             data != nullptr && n >= 2;
  if (data != nullptr) XFree(data);
  return any;
}

// Returns once the request is sent, not when the window has its new size, so callers have to wait
// for the effect.
void DesktopSession::resize(unsigned long window, int width, int height) const {
  XResizeWindow(impl_->x, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(impl_->x);
}

std::optional<DesktopSession::Shot> DesktopSession::screenshot(unsigned long window) const {
  ::Display* x = impl_->x;
  XWindowAttributes a;
  // XGetImage fails on a window that is not viewable, so this is checked first.
  if (window == 0 || !XGetWindowAttributes(x, window, &a) || a.map_state != IsViewable) {
    return std::nullopt;
  }
  XImage* img = XGetImage(x, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img == nullptr) return std::nullopt;
  Shot s;
  s.width = a.width;
  s.height = a.height;
  s.rgba.resize(static_cast<size_t>(a.width) * a.height * 4);
  // Moves the mask down to bit 0 and scales the value to 0..255. Mask 0xff0000 with pixel 0x336699
  // gives 0x33, or 51; a 5-bit mask 0xf800 with value 16 gives 16 * 255 / 31 = 131. A zero mask
  // yields 0 and avoids a division by zero.
  auto channel = [](unsigned long px, unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) mask >>= 1, ++shift;
    return static_cast<uint8_t>(((px >> shift) & mask) * 255 / (mask ? mask : 1));
  };
  for (int y = 0; y < a.height; ++y) {
    for (int xx = 0; xx < a.width; ++xx) {
      unsigned long px = XGetPixel(img, xx, y);
      // Rows follow one another without padding: in a 1280 wide shot, pixel (2, 1) starts at byte
      // (1280 + 2) * 4 = 5128.
      uint8_t* p = &s.rgba[(static_cast<size_t>(y) * a.width + xx) * 4];
      p[0] = channel(px, img->red_mask);
      p[1] = channel(px, img->green_mask);
      p[2] = channel(px, img->blue_mask);
      // Every pixel is stored as opaque; alpha is not taken from the window.
      p[3] = 255;
    }
  }
  XDestroyImage(img);
  return s;
}

// Packs red, green and blue into one number and ignores alpha. A blank, single-coloured window
// gives 1 and an empty shot gives 0.
size_t DesktopSession::Shot::distinctColours() const {
  std::set<uint32_t> seen;
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    seen.insert(uint32_t(rgba[i]) << 16 | uint32_t(rgba[i + 1]) << 8 | rgba[i + 2]);
  }
  return seen.size();
}

bool DesktopSession::Shot::savePng(const std::string& path) const {
  // Encoding comes before the file is opened, so a failure here leaves an existing file untouched.
  auto png = core::encodePng(rgba, width, height, core::PngLayout::Rgba8);
  if (!png) return false;
  std::ofstream out(path, std::ios::binary);
  out << *png;
  return static_cast<bool>(out);
}

// ---- launched copies ----

CompanionProcess::CompanionProcess(const std::string& exe, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env,
                                   const std::string& outPrefix)
    : outPath_(outPrefix + ".out"), errPath_(outPrefix + ".err") {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envv;
  for (const auto& [k, v] : env) envv.push_back(k + "=" + v);
  // A failed launch does not throw. It leaves child_ empty, which shows as -1 from both pid and
  // exited.
  child_ = spawn(argv, envv, outPath_, errPath_);
}

CompanionProcess::~CompanionProcess() {
  if (child_) child_->stop(2s);
}

pid_t CompanionProcess::pid() const {
  // Check for -1 before passing this to kill(), where it addresses every process the caller may
  // signal.
  return child_ ? child_->pid() : -1;
}

std::optional<int> CompanionProcess::exited() {
  // A copy that did not start counts as ended with -1, so waitExit returns at once instead of
  // using up its limit.
  return child_ ? child_->exited() : std::optional<int>(-1);
}

bool CompanionProcess::waitExit(std::chrono::milliseconds limit, int* status) {
  bool done = testsupport::waitUntil([&] { return exited().has_value(); }, limit);
  // Asks for the status a second time, so exited must keep reporting it after the first answer. On
  // a timeout status is left unchanged.
  if (done && status != nullptr) *status = *exited();
  return done;
}

// Reads the file anew on each call, so it can be polled while the program runs.
std::string CompanionProcess::out() const {
  return slurp(outPath_);
}

std::string CompanionProcess::err() const {
  return slurp(errPath_);
}

}  // namespace testsupport
