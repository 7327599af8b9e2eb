/*
 * Finds a top-level window by its title and brings it forward, first on the X display through XCB
 * and otherwise among this program's own Qt top-level widgets. raiseTopLevelWindow tries raiseOnX
 * first. raiseOnX opens one connection and interns the atoms once. For each screen it takes the
 * window manager's client list or, failing that, a walk of the window tree, and hands the
 * candidates to findTitled. A match is then activated through window manager requests, or by
 * direct X calls when no manager keeps a list. Every XCB reply is held by a Reply pointer and the
 * connection by Disconnect, so each early return frees them.
 */
#include "platform/window_raise.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QWidget>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace platform {
namespace {

// XCB hands out replies allocated with malloc that the caller must free, so they are released with
// std::free rather than delete.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// Filled by internAtoms in the order of its name table; a field is XCB_ATOM_NONE only when its
// intern request brought no reply.
struct Atoms {
    xcb_atom_t clientList, activeWindow, wmState, netWmName, utf8, netWmState, maxVert, maxHorz;
};

Atoms internAtoms(xcb_connection_t* c) {
    static constexpr const char* kNames[] = {
        "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW", "WM_STATE",
        "_NET_WM_NAME",     "UTF8_STRING",        "_NET_WM_STATE",
        "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"};
    // Every request is sent before any reply is waited for, so the eight lookups are pipelined
    // instead of costing a round trip each.
    xcb_intern_atom_cookie_t cookies[std::size(kNames)];
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kNames[i])),
                                     kNames[i]);
    xcb_atom_t atoms[std::size(kNames)];
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
        // only_if_exists is 0, so a missing atom is created by the server; NONE here stands only
        // for a failed request.
        atoms[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    // This order must follow kNames and the field order of Atoms.
    return {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7]};
}

// Only a 32-bit WINDOW property is read; the value length counts bytes, so 12 bytes give 3
// windows.
std::vector<xcb_window_t> windowList(const xcb_get_property_reply_t* r) {
    if (!r || r->type != XCB_ATOM_WINDOW || r->format != 32) return {};
    const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
    const int n = xcb_get_property_value_length(r) / 4;
    return {w, w + n};
}

// The window manager's list of the windows it manages; false when no manager keeps one.
bool clientList(xcb_connection_t* c, xcb_window_t root, const Atoms& a,
                std::vector<xcb_window_t>& out) {
    if (a.clientList == XCB_ATOM_NONE) return false;
    // Up to 1 << 16 longs, that is 65536 window ids, are fetched; a reply type of NONE means the
    // root has no such list, which counts as no manager.
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, a.clientList, XCB_ATOM_WINDOW, 0, 1u << 16), nullptr));
    if (!r || r->type == XCB_ATOM_NONE) return false;
    out = windowList(r.get());
    return true;
}

// The direct children as the server returns them; an empty list when the query fails.
std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t w) {
    Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!r) return {};
    const xcb_window_t* k = xcb_query_tree_children(r.get());
    return {k, k + xcb_query_tree_children_length(r.get())};
}

bool hasProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom) {
    if (atom == XCB_ATOM_NONE) return false;
    // A length of 0 asks for no data: the reply's type alone tells whether the property exists.
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
    return r && r->type != XCB_ATOM_NONE;
}

// Without a window manager's list: the root's children are the top-level windows; below
// them, windows marked as clients (WM_STATE) are a manager's that keeps no list.
std::vector<xcb_window_t> treeCandidates(xcb_connection_t* c, xcb_window_t root, const Atoms& a) {
    std::vector<xcb_window_t> out;
    // Every child of the root is a candidate itself; the inner loop looks at most two levels below
    // it.
    for (const xcb_window_t top : children(c, root)) {
        out.push_back(top);
        std::vector<xcb_window_t> level = children(c, top);
        for (int depth = 0; depth < 2 && !level.empty(); ++depth) {
            std::vector<xcb_window_t> next;
            for (const xcb_window_t w : level) {
                // A WM_STATE window is taken and not descended into; an unmarked window is
                // expanded only on the first level, so unmarked windows on the second level are
                // passed over.
                if (hasProperty(c, w, a.wmState))
                    out.push_back(w);
                else if (depth == 0)
                    for (const xcb_window_t k : children(c, w)) next.push_back(k);
            }
            level = std::move(next);
        }
    }
    return out;
}

// Each byte of 0x80 or above becomes two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
std::string latin1ToUtf8(std::string_view s) {
    std::string out;
    for (const unsigned char ch : s) {
        if (ch < 0x80) {
            out += static_cast<char>(ch);
        } else {
            out += static_cast<char>(0xC0 | (ch >> 6));
            out += static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    return out;
}

bool sameTitle(const std::string& name, const std::string& title, TitleMatch match) {
    if (match == TitleMatch::Exact) return name == title;
    // Compared as QStrings so letter case is folded over Unicode, not only ASCII.
    return QString::fromStdString(name).compare(QString::fromStdString(title),
                                                Qt::CaseInsensitive) == 0;
}

// The first of `windows` whose title is `title`. Both names are asked for every window
// before any answer is read, and no more of a name is read than could match (a title in
// another letter case may take up to twice the bytes).
xcb_window_t findTitled(xcb_connection_t* c, const std::vector<xcb_window_t>& windows,
                        const Atoms& a, const std::string& title, TitleMatch match) {
    const std::size_t bytes = match == TitleMatch::Exact ? title.size() : 2 * title.size();
    // Four bytes per long plus two spare longs: an exact 10-byte title reads 10 / 4 + 2 = 4 longs,
    // 16 bytes, and a longer name leaves bytes_after above 0 and is skipped.
    const std::uint32_t longs = static_cast<std::uint32_t>(bytes / 4 + 2);
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> cookies;
    cookies.reserve(windows.size());
    for (const xcb_window_t w : windows)
        cookies.emplace_back(
            xcb_get_property(c, 0, w, a.netWmName, XCB_GET_PROPERTY_TYPE_ANY, 0, longs),
            xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, longs));
    xcb_window_t found = XCB_WINDOW_NONE;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        Reply<xcb_get_property_reply_t> utf(xcb_get_property_reply(c, cookies[i].first, nullptr));
        Reply<xcb_get_property_reply_t> old(xcb_get_property_reply(c, cookies[i].second, nullptr));
        if (found != XCB_WINDOW_NONE) continue;  // the answers are still read to free them
        // _NET_WM_NAME is taken when it exists as 8-bit data; otherwise WM_NAME is used.
        const bool hasUtf = a.netWmName != XCB_ATOM_NONE && utf && utf->type != XCB_ATOM_NONE &&
                            utf->format == 8;
        const xcb_get_property_reply_t* r = hasUtf ? utf.get() : old.get();
        if (!r || r->type == XCB_ATOM_NONE || r->format != 8 || r->bytes_after != 0) continue;
        std::string_view name(static_cast<const char*>(xcb_get_property_value(r)),
                              static_cast<std::size_t>(xcb_get_property_value_length(r)));
        // Only a WM_NAME of type STRING is treated as Latin-1 and converted; other types are
        // compared as they are.
        const bool latin1 = !hasUtf && r->type == XCB_ATOM_STRING;
        if (sameTitle(latin1 ? latin1ToUtf8(name) : std::string(name), title, match))
            found = windows[i];
    }
    return found;
}

void sendToRoot(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, xcb_atom_t type,
                std::uint32_t d0, std::uint32_t d1, std::uint32_t d2) {
    // A 32-bit client message sent to the root with the redirect and notify masks, the form in
    // which a window manager receives such requests.
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = type;
    ev.data.data32[0] = d0;
    ev.data.data32[1] = d1;
    ev.data.data32[2] = d2;
    ev.data.data32[3] = 2;  // the request comes from a pager-like tool: the user asked for it
    xcb_send_event(c, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
}

bool raiseOnX(const std::string& title, TitleMatch match) {
    const char* display = std::getenv("DISPLAY");
    // No DISPLAY means no X: returning false lets raiseTopLevelWindow fall back to this program's
    // own widgets.
    if (!display || !*display) return false;
    std::unique_ptr<xcb_connection_t, Disconnect> conn(xcb_connect(display, nullptr));
    xcb_connection_t* c = conn.get();
    // xcb_connect returns a connection object even when it fails, so the error is tested on that
    // object.
    if (xcb_connection_has_error(c)) return false;
    const Atoms a = internAtoms(c);
    // Each screen's root is searched in turn; the first screen with a match ends the search.
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem;
         xcb_screen_next(&it)) {
        const xcb_window_t root = it.data->root;
        std::vector<xcb_window_t> managed;
        const bool manager = clientList(c, root, a, managed);
        const xcb_window_t w =
            findTitled(c, manager ? managed : treeCandidates(c, root, a), a, title, match);
        if (w == XCB_WINDOW_NONE) continue;
        // Mapping asks a manager to restore a minimised window and shows a hidden one
        // where there is none.
        xcb_map_window(c, w);
        if (manager) {
            // Removing both maximised states leaves the window shown at its normal size.
            sendToRoot(c, root, w, a.netWmState, 0 /* remove */, a.maxVert, a.maxHorz);
            // _NET_ACTIVE_WINDOW with source 2, the current time and no requesting window asks the
            // manager to activate the window.
            sendToRoot(c, root, w, a.activeWindow, 2, XCB_CURRENT_TIME, XCB_WINDOW_NONE);
        } else {
            // With no manager to ask, the window is put above its siblings and given the focus,
            // which reverts to its parent if the window goes away.
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
        }
        // One round trip, so every request has been carried out before the connection ends.
        Reply<xcb_get_input_focus_reply_t> sync(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return true;
    }
    return false;
}

bool raiseOwnWidget(const std::string& title, TitleMatch match) {
    // A QCoreApplication without widgets has no top-level widgets to search.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!sameTitle(w->windowTitle().toStdString(), title, match)) continue;
        // showNormal undoes minimising and maximising before the widget is raised and activated;
        // the first widget whose title matches wins.
        w->showNormal();
        w->raise();
        w->activateWindow();
        return true;
    }
    return false;
}

}  // namespace

bool raiseTopLevelWindow(const std::string& title, TitleMatch match) {
    // An empty title returns false before any connection is made.
    if (title.empty()) return false;
    // Else this program's own windows, for a display that is not X.
    return raiseOnX(title, match) || raiseOwnWidget(title, match);
}

}  // namespace platform
