/*
 * Lists the X display's top-level windows over one connection kept between calls. For each request
 * open() checks or rebuilds the connection, topLevel() picks the window ids and describe() reads
 * their properties. Each query waits for its reply, so a window that vanishes in between simply
 * yields empty fields. The connection, its root and its atom cache belong together and are
 * replaced as a set. That shared state has no lock, so calls belong on one thread.
 */
#include "desktop_windows.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

class Display {
public:
    ~Display()
    {
        if (_c)
            xcb_disconnect(_c);
    }

    bool open()
    {
        // An XCB connection in error does not recover. Dropping it lets a later call reach a
        // display that has come back.
        if (_c && xcb_connection_has_error(_c)) {
            xcb_disconnect(_c);
            _c = nullptr;
        }
        if (_c)
            return true;
        if (!std::getenv("DISPLAY"))
            return false;
        int number = 0;
        xcb_connection_t *c = xcb_connect(nullptr, &number);
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
        // number is the screen chosen by DISPLAY: ":0.1" gives 1, so one step leads to the second
        // screen's root.
        for (int i = 0; i < number && screens.rem; ++i)
            xcb_screen_next(&screens);
        if (xcb_connection_has_error(c) || !screens.rem) {
            xcb_disconnect(c);
            return false;
        }
        // Stored only after the checks above, so a non-null _c has connected successfully at least
        // once.
        _c = c;
        _root = screens.data->root;
        // Atom numbers are assigned by the server, so those cached from an earlier connection may
        // mean something else now.
        _atoms.clear();
        return true;
    }

    // The windows a window manager lists, else the root's children and, below frames, their children.
    QList<xcb_window_t> topLevel()
    {
        QList<xcb_window_t> windows;
        // Window managers that follow EWMH publish this list on the root. An absent or empty one
        // leads to the walk below.
        const QByteArray listed = property(_root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        if (!listed.isEmpty()) {
            const auto *ids = reinterpret_cast<const xcb_window_t *>(listed.constData());
            for (qsizetype i = 0; i < listed.size() / qsizetype(sizeof(xcb_window_t)); ++i)
                windows << ids[i];
            return windows;
        }
        for (const xcb_window_t child : children(_root)) {
            // A root child with a pid or WM_STATE is taken as an application window itself. Any
            // other child is treated as a possible frame, and its own children are listed instead.
            if (!property(child, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL).isEmpty()
                || !property(child, atom("WM_STATE"), atom("WM_STATE")).isEmpty()) {
                windows << child;
                continue;
            }
            windows << children(child);
        }
        return windows;
    }

    DesktopWindow describe(xcb_window_t window)
    {
        DesktopWindow d;
        d.id = window;
        const QByteArray pid = property(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
        // XCB delivers 32-bit property items packed in four bytes each, so the size test guards
        // the read; a missing property leaves pid at 0.
        if (pid.size() >= 4)
            d.pid = *reinterpret_cast<const quint32 *>(pid.constData());
        d.title = property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
        // Older programs set only WM_NAME. Asking for type STRING leaves the title empty when it
        // is stored in another encoding.
        if (d.title.isEmpty())
            d.title = property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(_c, xcb_get_window_attributes(_c, window), nullptr);
        // The server reports viewable only when the window and all its ancestors are mapped; a
        // null reply counts as not viewable.
        d.viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        // ICCCM IconicState, or EWMH hidden.
        const QByteArray state = property(window, atom("WM_STATE"), atom("WM_STATE"));
        const QByteArray net = property(window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
        const auto *atoms = reinterpret_cast<const xcb_atom_t *>(net.constData());
        const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
        bool netHidden = false;
        for (qsizetype i = 0; i < net.size() / qsizetype(sizeof(xcb_atom_t)); ++i)
            netHidden |= atoms[i] == hidden;
        // WM_STATE starts with the state number, where 3 is iconic and 1 is normal. Either source
        // is enough, since a window manager may set only one.
        d.minimised = (state.size() >= 4 && *reinterpret_cast<const quint32 *>(state.constData()) == 3) || netHidden;
        // Some window managers keep a minimised window mapped. Clearing the flag means the two are
        // never both true, and ConsoleLink::consoleWindow(), which tests viewable first, relies on
        // that.
        if (d.minimised)
            d.viewable = false;
        return d;
    }

private:
    QList<xcb_window_t> children(xcb_window_t parent)
    {
        QList<xcb_window_t> result;
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(_c, xcb_query_tree(_c, parent), nullptr);
        // No reply comes for a window destroyed since it was listed; it then counts as having no
        // children.
        if (!tree)
            return result;
        const xcb_window_t *ids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            result << ids[i];
        std::free(tree);
        return result;
    }

    xcb_atom_t atom(const char *name)
    {
        const auto found = _atoms.find(name);
        if (found != _atoms.end())
            return found->second;
        // The 0 lets the server create an unknown name. A failed reply is cached as none too, and
        // stays so until the connection is replaced.
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(_c, xcb_intern_atom(_c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        _atoms.emplace(name, value);
        return value;
    }

    // The length 1024 counts 32-bit units, so at most 4096 bytes come back: 1024 window ids, with
    // anything longer cut. A property of another type than asked for arrives with no data and
    // reads as empty, like an absent one.
    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        xcb_get_property_reply_t *reply =
            xcb_get_property_reply(_c, xcb_get_property(_c, 0, window, name, type, 0, 1024), nullptr);
        QByteArray value;
        if (reply && reply->type != XCB_ATOM_NONE)
            value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        std::free(reply);
        return value;
    }

    xcb_connection_t *_c = nullptr;
    xcb_window_t _root = 0;
    std::map<std::string, xcb_atom_t> _atoms;
};

} // namespace

QList<DesktopWindow> desktopWindows()
{
    // Kept for the life of the process, so repeated polling reuses the connection and the atom
    // cache.
    static Display display;
    QList<DesktopWindow> windows;
    if (!display.open())
        return windows;
    for (const xcb_window_t window : display.topLevel())
        windows << display.describe(window);
    return windows;
}
