// The tests' window manager: just enough of one for iconifying, restoring and
// activating to happen as on a desktop. It maps what asks to be mapped,
// passes stacking and geometry requests through, iconifies on
// WM_CHANGE_STATE, keeps WM_STATE, and activates (maps, raises, focuses) on
// _NET_ACTIVE_WINDOW, the one desktop hint it announces. It says "ready" on
// descriptor 3 once it manages the root.
//   talven-test-window-manager DISPLAY
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool anotherManagerRuns = false;

// Replaces Xlib's default handler, which would exit the process. A window destroyed before a
// request reaches it therefore does not end the manager. BadAccess here means that another client
// already holds the root's redirect selection.
int onError(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess && error->request_code == 2 /* ChangeWindowAttributes */) anotherManagerRuns = true;
  return 0;
}

void setWindowState(Display* display, Window window, long state) {
  const Atom wmState = XInternAtom(display, "WM_STATE", False);
  // Xlib takes format 32 data as an array of long, even where long has 64 bits. The second item is
  // the icon window, of which there is none.
  const long value[2] = {state, None};
  XChangeProperty(display, window, wmState, wmState, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(value),
                  2);
}

// A newly mapped window gets the focus, as on a desktop, unless it asked not
// to (_NET_WM_USER_TIME 0, or no input in its WM_HINTS).
bool takesFocusOnMap(Display* display, Window window) {
  if (XWMHints* hints = XGetWMHints(display, window)) {
    // The input field means something only when its flag is set; without the flag the window
    // counts as accepting focus.
    const bool refuses = (hints->flags & InputHint) && !hints->input;
    XFree(hints);
    if (refuses) return false;
  }
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  bool zeroUserTime = false;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_USER_TIME", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &items, &after, &data) == Success &&
      data != nullptr) {
    // A missing property also returns Success but holds no item, so the count is tested before the
    // value is read. Absent or 5 allows the focus, 0 refuses it.
    zeroUserTime = items == 1 && *reinterpret_cast<long*>(data) == 0;
    XFree(data);
  }
  return !zeroUserTime;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* display = XOpenDisplay(argv[1]);
  if (display == nullptr) return 1;
  XSetErrorHandler(onError);
  const Window root = DefaultRootWindow(display);
  // From here the server sends other clients' map and configure requests on the root's children to
  // this client instead of carrying them out.
  XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
  // Errors arrive asynchronously; the round trip makes sure a refused selection has set the flag
  // before it is read.
  XSync(display, False);
  if (anotherManagerRuns) return 1;
  const Atom changeState = XInternAtom(display, "WM_CHANGE_STATE", False);
  const Atom activeWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  const Atom supportingCheck = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  // Never mapped. It and the root both name this window in the same property, which is how clients
  // recognise a running manager.
  const Window check = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
  XChangeProperty(display, check, supportingCheck, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  XChangeProperty(display, root, supportingCheck, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  const Atom supported[] = {activeWindow, supportingCheck};
  XChangeProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(supported), 2);
  // The properties must be on the server before "ready" is written, since the reader may start
  // clients at once.
  XSync(display, False);
  [[maybe_unused]] const auto written = ::write(3, "ready\n", 6);
  ::close(3);

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case MapRequest:
        // The manager's own map requests are not redirected back to it. Mapping comes before
        // focusing because X refuses the focus to a window that is not viewable.
        XMapWindow(display, event.xmaprequest.window);
        setWindowState(display, event.xmaprequest.window, NormalState);
        if (takesFocusOnMap(display, event.xmaprequest.window)) {
          XSetInputFocus(display, event.xmaprequest.window, RevertToPointerRoot, CurrentTime);
        }
        break;
      case ConfigureRequest: {
        const XConfigureRequestEvent& request = event.xconfigurerequest;
        // All fields are copied, but the mask decides which ones count: a request for width alone
        // leaves the position unchanged.
        XWindowChanges changes{request.x,     request.y,       request.width, request.height,
                               request.border_width, request.above, request.detail};
        XConfigureWindow(display, request.window, request.value_mask, &changes);
        break;
      }
      case CirculateRequest:
        if (event.xcirculaterequest.place == PlaceOnTop) {
          XRaiseWindow(display, event.xcirculaterequest.window);
        } else {
          XLowerWindow(display, event.xcirculaterequest.window);
        }
        break;
      case ClientMessage:
        if (event.xclient.message_type == changeState && event.xclient.data.l[0] == IconicState) {
          XUnmapWindow(display, event.xclient.window);
          // WM_STATE is what tells an iconified window from a withdrawn one, as both are unmapped.
          setWindowState(display, event.xclient.window, IconicState);
        } else if (event.xclient.message_type == activeWindow) {
          XMapRaised(display, event.xclient.window);
          setWindowState(display, event.xclient.window, NormalState);
          XSetInputFocus(display, event.xclient.window, RevertToPointerRoot, CurrentTime);
        }
        break;
      default:
        break;
    }
    // XNextEvent does not flush while events are already queued, so this sends the requests
    // without waiting for the queue to empty.
    XFlush(display);
  }
}
