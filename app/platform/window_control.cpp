/*
 * Drives other programs' top-level windows over one XCB connection, opened on first need and then
 * reused. Each public method starts with connected(), which replaces a broken connection and sets
 * _root; the private helpers rely on that and do not check again. Methods that change a window
 * queue their requests and end in sync(), so the server has handled them on return. The free
 * functions at the end apply the same instance to Qt widgets.
 */
#include "platform/window_control.h"

#include <QByteArray>
#include <QHash>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class X11WindowControl final : public WindowControl {
public:
    ~X11WindowControl() override
    {
        if (_connection)
            xcb_disconnect(_connection);
    }

    // Compares UTF-8 bytes, so the match is exact and case-sensitive; 0 also stands for no
    // connection.
    WindowId find(const QString &title) override
    {
        if (!connected())
            return 0;
        const QByteArray wanted = title.toUtf8();
        // With a window manager its client list holds the top-level windows; without one they
        // are the children of the root (a reparenting manager puts them one level lower).
        std::vector<xcb_window_t> candidates = windowList(_root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        for (xcb_window_t window : candidates) {
            if (titleOf(window) == wanted)
                return window;
        }
        // Also reached when a client list exists but holds no match. Depth 2 covers the root's
        // children and their children.
        return searchTree(_root, wanted, 2);
    }

    // True means the connection still works after the requests, not that the window took this
    // geometry: a window manager may choose another.
    bool place(WindowId window, int x, int y, int width, int height) override
    {
        if (!connected() || window == 0 || width <= 0 || height <= 0)
            return false;
        // Values must follow the mask bits from lowest to highest. The casts keep negative
        // coordinates: x = -5 is sent as 0xFFFFFFFB, whose low 16 bits the server reads as -5
        // again.
        const uint32_t values[] = {uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height), XCB_STACK_MODE_ABOVE};
        xcb_configure_window(_connection, window,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH
                                 | XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                             values);
        xcb_map_window(_connection, window);
        // _NET_WM_STATE add _NET_WM_STATE_ABOVE: top-most under a window manager.
        sendToRoot(window, atom("_NET_WM_STATE"), {1, atom("_NET_WM_STATE_ABOVE"), 0, 1, 0});
        return sync();
    }

    void hide(WindowId window) override
    {
        if (!connected() || window == 0)
            return;
        xcb_unmap_window(_connection, window);
        // ICCCM withdraw: a synthetic UnmapNotify tells a window manager as well.
        xcb_unmap_notify_event_t notify{};
        notify.response_type = XCB_UNMAP_NOTIFY;
        notify.event = _root;
        notify.window = window;
        // The substructure masks on the root deliver this to the window manager, even when the
        // window was already unmapped and the request above caused no event.
        xcb_send_event(_connection, 0, _root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&notify));
        sync();
    }

    void close(WindowId window) override
    {
        if (!connected() || window == 0)
            return;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom("WM_PROTOCOLS");
        message.data.data32[0] = atom("WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        // With an empty event mask the server delivers to the client that created the window,
        // whatever it selected. That program decides, so the window may still exist on return.
        xcb_send_event(_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&message));
        sync();
    }

    void keepOffTaskbar(WindowId window) override
    {
        if (!connected() || window == 0)
            return;
        // A window manager takes the request; without one the window's own state says it.
        const xcb_atom_t skip = atom("_NET_WM_STATE_SKIP_TASKBAR");
        const xcb_atom_t state = atom("_NET_WM_STATE");
        sendToRoot(window, state, {1, skip, 0, 1, 0});
        const QByteArray present = property(window, state, XCB_ATOM_ATOM);
        const auto *atoms = reinterpret_cast<const xcb_atom_t *>(present.constData());
        // Appends only when the atom is absent, so repeated calls do not grow the list. A missing
        // property gives an empty range, where find returns the end and the atom is added.
        if (std::find(atoms, atoms + present.size() / qsizetype(sizeof(xcb_atom_t)), skip)
            == atoms + present.size() / qsizetype(sizeof(xcb_atom_t)))
            xcb_change_property(_connection, XCB_PROP_MODE_APPEND, window, state, XCB_ATOM_ATOM, 32, 1, &skip);
        sync();
    }

    void setAbove(WindowId window, bool above) override
    {
        if (!connected() || window == 0)
            return;
        // Turning it off only drops the state; the window keeps its place in the stack until
        // another is raised.
        if (above) {
            const uint32_t values[] = {XCB_STACK_MODE_ABOVE};
            xcb_configure_window(_connection, window, XCB_CONFIG_WINDOW_STACK_MODE, values);
        }
        sendToRoot(window, atom("_NET_WM_STATE"), {above ? 1u : 0u, uint32_t(atom("_NET_WM_STATE_ABOVE")), 0, 1, 0});
        sync();
    }

private:
    // Members are set only once every step has succeeded, so false leaves _connection null and the
    // next call tries afresh.
    bool connected()
    {
        if (_connection && xcb_connection_has_error(_connection)) {
            xcb_disconnect(_connection);
            _connection = nullptr;
        }
        if (_connection)
            return true;
        if (!std::getenv("DISPLAY"))
            return false;
        int screenNumber = 0;
        xcb_connection_t *connection = xcb_connect(nullptr, &screenNumber);
        // xcb_connect returns an object even on failure, and that too must be released by
        // xcb_disconnect.
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            return false;
        }
        // Steps to the screen the display name selects: for ":0.1" screenNumber is 1, so one step.
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screenNumber && screens.rem; ++i)
            xcb_screen_next(&screens);
        if (!screens.rem) {
            xcb_disconnect(connection);
            return false;
        }
        _connection = connection;
        _root = screens.data->root;
        // Atom numbers belong to one server session, so those from an earlier connection may mean
        // something else now.
        _atoms.clear();
        return true;
    }

    // Round trip, so the requests have reached the server when this returns.
    bool sync()
    {
        // Any request with a reply would do: the server works in order, so this reply proves the
        // earlier requests were handled.
        free(xcb_get_input_focus_reply(_connection, xcb_get_input_focus(_connection), nullptr));
        return !xcb_connection_has_error(_connection);
    }

    // Atoms live as long as the connection: each name costs one round trip, once.
    xcb_atom_t atom(const char *name)
    {
        if (const auto known = _atoms.constFind(name); known != _atoms.constEnd())
            return *known;
        // The 0 lets the server create an unknown name. A failed request gives XCB_ATOM_NONE,
        // which is not cached, so the next call asks again.
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            _connection, xcb_intern_atom(_connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        if (result != XCB_ATOM_NONE)
            _atoms.insert(name, result);
        return result;
    }

    // Raw bytes of the property, empty when it is missing, has another type or the request fails.
    // The length 4096 counts four-byte units, so at most 16384 bytes are read.
    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        xcb_get_property_reply_t *reply =
            xcb_get_property_reply(_connection, xcb_get_property(_connection, 0, window, name, type, 0, 4096), nullptr);
        QByteArray value;
        if (reply && reply->type != XCB_ATOM_NONE)
            value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        free(reply);
        return value;
    }

    std::vector<xcb_window_t> windowList(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        const QByteArray raw = property(window, name, type);
        std::vector<xcb_window_t> result(size_t(raw.size()) / sizeof(xcb_window_t));
        if (!result.empty())
            std::memcpy(result.data(), raw.constData(), result.size() * sizeof(xcb_window_t));
        return result;
    }

    QByteArray titleOf(xcb_window_t window)
    {
        const QByteArray title = property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
        return title.isEmpty() ? property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) : title;
    }

    // Compares all direct children before descending, so a nearer match wins; depth 1 stops at the
    // children.
    xcb_window_t searchTree(xcb_window_t parent, const QByteArray &wanted, int depth)
    {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(_connection, xcb_query_tree(_connection, parent), nullptr);
        if (!tree)
            return 0;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        // The children lie inside the reply, so they are copied before it is freed and further
        // requests follow.
        const std::vector<xcb_window_t> list(children, children + xcb_query_tree_children_length(tree));
        free(tree);
        for (xcb_window_t child : list) {
            if (titleOf(child) == wanted)
                return child;
        }
        if (depth > 1) {
            for (xcb_window_t child : list) {
                if (xcb_window_t found = searchTree(child, wanted, depth - 1))
                    return found;
            }
        }
        return 0;
    }

    // Takes at most five values, the size of data32. For _NET_WM_STATE they are the action (1
    // adds, 0 removes), two atoms, and the source, where 1 means a normal application.
    void sendToRoot(xcb_window_t window, xcb_atom_t type, std::initializer_list<uint32_t> data)
    {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = type;
        int i = 0;
        for (uint32_t value : data)
            message.data.data32[i++] = value;
        xcb_send_event(_connection, 0, _root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&message));
    }

    xcb_connection_t *_connection = nullptr;
    xcb_window_t _root = 0;
    QHash<QByteArray, xcb_atom_t> _atoms;
};

} // namespace

WindowControl &WindowControl::x11()
{
    static X11WindowControl instance;
    return instance;
}

void setAlwaysOnTop(QWidget *window, bool on)
{
    // winId() would create a native window for a widget that has none yet, so hidden widgets are
    // left alone.
    if (window && window->isVisible())
        WindowControl::x11().setAbove(WindowControl::WindowId(window->winId()), on);
}

void bringForward(QWidget *window, bool keepAbove)
{
    if (!window)
        return;
    // Comes first because setAlwaysOnTop ignores hidden windows; show() alone leaves a minimised
    // window minimised.
    window->show();
    if (window->isMinimized())
        window->showNormal();
    if (keepAbove)
        setAlwaysOnTop(window, true);
    window->raise();
    window->activateWindow();
}
