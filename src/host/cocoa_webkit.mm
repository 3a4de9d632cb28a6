// The window host on macOS 11 and later: AppKit and WKWebView, Objective-C++ with ARC. The only
// file that sees either framework; it serves the same host.hpp contract as gtk_webkit.cpp.
#import <Cocoa/Cocoa.h>
#import <UserNotifications/UserNotifications.h>
#import <WebKit/WebKit.h>
#include <CoreGraphics/CoreGraphics.h>
#include <dispatch/dispatch.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "host/host_core.hpp"
#include "host/page_bridge.hpp"

#if !__has_feature(objc_arc)
#error "cocoa_webkit.mm is built with -fobjc-arc"
#endif

namespace orvane::host {
class CocoaHost;
}

typedef void (^OrvaneReply)(id reply, NSString* error_message);

// One object answers AppKit and WebKit for the host: the application and its window, the page's
// navigation and new windows, the page's own scheme and the bridge's messages.
@interface OrvaneHostDelegate
    : NSObject <NSApplicationDelegate, NSWindowDelegate, WKNavigationDelegate, WKUIDelegate, WKURLSchemeHandler,
                WKScriptMessageHandlerWithReply, UNUserNotificationCenterDelegate>
- (instancetype)initWithHost:(orvane::host::CocoaHost*)host;
@end

// Posts the host's notices through the notification centre, which asks the user, once, whether
// the application may show any. Main thread only.
@interface OrvaneNotices : NSObject
// Shows `request` in place of an earlier one of its identifier: at once once the user has
// answered (the centre drops it when they said no), else when they do.
- (void)post:(UNNotificationRequest*)request;
// Forgets a notice still waiting for the user's answer.
- (void)drop;
@end

@implementation OrvaneNotices {
  BOOL _asking;
  BOOL _answered;
  UNNotificationRequest* _waiting;  // the newest notice while the user decides
}

- (void)post:(UNNotificationRequest*)request {
  UNUserNotificationCenter* center = UNUserNotificationCenter.currentNotificationCenter;
  if (_answered) {
    [center addNotificationRequest:request withCompletionHandler:nil];
    return;
  }
  _waiting = request;
  if (_asking) return;
  _asking = YES;
  // The centre answers on a queue of its own.
  [center requestAuthorizationWithOptions:UNAuthorizationOptionAlert
                        completionHandler:^(BOOL, NSError*) {
                          dispatch_async(dispatch_get_main_queue(), ^{
                            [self answered];
                          });
                        }];
}

- (void)answered {
  _asking = NO;
  _answered = YES;
  UNNotificationRequest* waiting = _waiting;
  _waiting = nil;
  if (waiting != nil) [self post:waiting];
}

- (void)drop {
  _waiting = nil;
}
@end

// The page's view without a context menu, as on Linux.
@interface OrvaneWebView : WKWebView
@end

@implementation OrvaneWebView
- (void)willOpenMenu:(NSMenu*)menu withEvent:(NSEvent*)event {
  [super willOpenMenu:menu withEvent:event];
  [menu removeAllItems];  // AppKit does not show an empty menu
}
@end

namespace orvane::host {
namespace {

NSString* to_ns(std::string_view text) {
  NSString* utf8 = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
  if (utf8 != nil) return utf8;
  // Texts reach here as UTF-8; anything else still shows, byte for byte, instead of vanishing.
  return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSISOLatin1StringEncoding];
}

// Whole, embedded NULs included: a command name must not end early.
std::string to_utf8(NSString* text) {
  NSData* data = [text dataUsingEncoding:NSUTF8StringEncoding allowLossyConversion:YES];
  if (data == nil) return {};
  return std::string(static_cast<const char*>(data.bytes), data.length);
}

// A string property of a posted message, if it is one.
NSString* string_field(id message, NSString* name) {
  if (![message isKindOfClass:[NSDictionary class]]) return nil;
  id value = [message objectForKey:name];
  return [value isKindOfClass:[NSString class]] ? value : nil;
}

// The top frame of the page's own origin; WebKit names the sender of every message.
bool from_page_top_frame(WKFrameInfo* frame) {
  if (frame == nil || !frame.mainFrame) return false;
  WKSecurityOrigin* origin = frame.securityOrigin;
  return origin != nil && is_page_origin(to_utf8(origin.protocol), to_utf8(origin.host), origin.port);
}

std::string uri_of(NSURL* url) { return url != nil ? to_utf8(url.absoluteString) : std::string(); }

// A script's value as JSON text, "undefined" where JSON cannot hold it (as jsc_value_to_json).
std::string json_text(id value) {
  if (value == nil) return "undefined";
  // Wrapped in an array, so that a lone string or number passes the check.
  NSArray* wrapped = @[ value ];
  if (![NSJSONSerialization isValidJSONObject:wrapped]) return "undefined";
  NSData* data = [NSJSONSerialization dataWithJSONObject:wrapped options:0 error:nil];
  if (data == nil || data.length < 2) return "undefined";
  const std::string text(static_cast<const char*>(data.bytes), data.length);
  return text.substr(1, text.size() - 2);
}

// What a script threw, or what kept it from running. WebKit puts the thrown message under a key
// it does not document; where that is missing, the error's own description has to do.
std::string error_text(NSError* error) {
  id thrown = error.userInfo[@"WKJavaScriptExceptionMessage"];
  if ([thrown isKindOfClass:[NSString class]] && [thrown length] > 0) return to_utf8(thrown);
  return to_utf8(error.localizedDescription);
}

// Without a window server session (a login over ssh, say) AppKit cannot connect and aborts.
bool window_server_available() {
  CFDictionaryRef session = CGSessionCopyCurrentDictionary();
  if (session == nullptr) return false;
  CFRelease(session);
  return true;
}

// A second launch of the bundle brings the running one forward instead. LaunchServices already
// does so for `open` and the Finder; this covers starting the executable itself. Programs
// outside the bundle (the test probe) have no identifier and always run.
bool activate_running_instance(const std::string& application_id) {
  NSString* identifier = NSBundle.mainBundle.bundleIdentifier;
  if (identifier == nil || ![identifier isEqualToString:to_ns(application_id)]) return false;
  for (NSRunningApplication* other in [NSRunningApplication runningApplicationsWithBundleIdentifier:identifier]) {
    if (other.processIdentifier == ::getpid()) continue;
    [other activateWithOptions:NSApplicationActivateAllWindows];
    return true;
  }
  return false;
}

NSMenu* add_submenu(NSMenu* bar, NSString* title) {
  NSMenuItem* item = [bar addItemWithTitle:title action:nil keyEquivalent:@""];
  NSMenu* menu = [[NSMenu alloc] initWithTitle:title];
  item.submenu = menu;
  return menu;
}

void add_item(NSMenu* menu, NSString* title, SEL action, NSString* key,
              NSEventModifierFlags modifiers = NSEventModifierFlagCommand) {
  NSMenuItem* item = [menu addItemWithTitle:title action:action keyEquivalent:key];
  item.keyEquivalentModifierMask = modifiers;
}

// The standard menu bar. Every item goes to the first responder: the page's view for editing,
// the window, then the application. The bar's title comes from the bundle (CFBundleName).
NSMenu* make_menu_bar(NSString* name) {
  NSMenu* bar = [[NSMenu alloc] init];

  NSMenu* application = add_submenu(bar, name);
  add_item(application, [@"About " stringByAppendingString:name], @selector(orderFrontStandardAboutPanel:), @"");
  [application addItem:[NSMenuItem separatorItem]];
  NSMenu* services = add_submenu(application, @"Services");
  NSApp.servicesMenu = services;
  [application addItem:[NSMenuItem separatorItem]];
  add_item(application, [@"Hide " stringByAppendingString:name], @selector(hide:), @"h");
  add_item(application, @"Hide Others", @selector(hideOtherApplications:), @"h",
           NSEventModifierFlagCommand | NSEventModifierFlagOption);
  add_item(application, @"Show All", @selector(unhideAllApplications:), @"");
  [application addItem:[NSMenuItem separatorItem]];
  // terminate: asks applicationShouldTerminate:, where the exit callback runs first.
  add_item(application, [@"Quit " stringByAppendingString:name], @selector(terminate:), @"q");

  // Without it, the page's text fields get no keyboard shortcuts for editing.
  NSMenu* edit = add_submenu(bar, @"Edit");
  add_item(edit, @"Undo", @selector(undo:), @"z");
  add_item(edit, @"Redo", @selector(redo:), @"Z");
  [edit addItem:[NSMenuItem separatorItem]];
  add_item(edit, @"Cut", @selector(cut:), @"x");
  add_item(edit, @"Copy", @selector(copy:), @"c");
  add_item(edit, @"Paste", @selector(paste:), @"v");
  add_item(edit, @"Select All", @selector(selectAll:), @"a");

  NSMenu* window = add_submenu(bar, @"Window");
  // performClose: asks windowShouldClose:, which ends the application as the close button does.
  add_item(window, @"Close", @selector(performClose:), @"w");
  add_item(window, @"Minimize", @selector(performMiniaturize:), @"m");
  add_item(window, @"Zoom", @selector(performZoom:), @"");
  [window addItem:[NSMenuItem separatorItem]];
  add_item(window, @"Bring All to Front", @selector(arrangeInFront:), @"");
  NSApp.windowsMenu = window;
  return bar;
}

}  // namespace

// Answers one posted message through WebKit's reply handler.
class CocoaReply final : public Reply {
 public:
  explicit CocoaReply(OrvaneReply reply) : reply_([reply copy]) {}
  // WebKit hands an NSString to the page as a string.
  void settle(std::string_view settlement) override { reply_(to_ns(settlement), nil); }
  void refuse(std::string_view message) override { reply_(nil, to_ns(message)); }

 private:
  OrvaneReply reply_;
};

class CocoaHost final : public Backend {
 public:
  CocoaHost(const Settings& settings, const Handlers& handlers, Observer* observer, std::string secret)
      : settings_(settings), core_(*this, handlers, observer, std::move(secret)) {}

  Result<int> run() {
    NSApplication* app = [NSApplication sharedApplication];
    if (activate_running_instance(settings_.application_id)) return 0;
    // A Dock icon and a menu bar also when the program runs outside its bundle.
    [app setActivationPolicy:NSApplicationActivationPolicyRegular];
    delegate_ = [[OrvaneHostDelegate alloc] initWithHost:this];
    app.delegate = delegate_;
    app.mainMenu = make_menu_bar(to_ns(settings_.application_name));
    // The notification centre exists only for a bundle; the test probe runs without one.
    if (bundled()) {
      UNUserNotificationCenter.currentNotificationCenter.delegate = delegate_;
      notices_ = [[OrvaneNotices alloc] init];
    }

    // The default action is ignored first, so that only the dispatch sources see the signal.
    for (const int number : kExitSignals) {
      std::signal(number, SIG_IGN);
      dispatch_source_t source =
          dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(number), 0, dispatch_get_main_queue());
      dispatch_source_set_event_handler(source, ^{
        core_.request_exit(ExitCause::signal);
      });
      dispatch_resume(source);
      signal_sources_.push_back(source);
    }

    // Returns after quit() stops the loop; a quit through applicationShouldTerminate: instead
    // ends the process inside AppKit, once the exit callback has run.
    [app run];

    for (dispatch_source_t source : signal_sources_) dispatch_source_cancel(source);
    for (const int number : kExitSignals) std::signal(number, SIG_DFL);
    if (bundled()) UNUserNotificationCenter.currentNotificationCenter.delegate = nil;
    app.delegate = nil;
    return 0;
  }

  void open(const std::string& bridge_script) override {
    view_ = make_view(bridge_script);
    window_ = make_window();
    window_.contentView = view_;
  }

  void show(std::string_view uri) override {
    [view_ loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:to_ns(uri)]]];
    // From macOS 14 on, activateIgnoringOtherApps: does nothing.
    if (@available(macOS 14, *)) {
      [NSApp activate];
    } else {
      [NSApp activateIgnoringOtherApps:YES];
    }
    [window_ makeKeyAndOrderFront:nil];
  }

  void present() override { [window_ makeKeyAndOrderFront:nil]; }

  void post(std::function<void()> work) override {
    dispatch_async(dispatch_get_main_queue(), ^{
      work();
    });
  }

  void evaluate(const std::string& body, Page::Evaluated done) override {
    [view_ callAsyncJavaScript:to_ns(body)
                     arguments:nil
                       inFrame:nil
                inContentWorld:WKContentWorld.pageWorld
             completionHandler:^(id value, NSError* error) {
               if (error != nil) {
                 done(std::unexpected(AppError(error_text(error))));
               } else {
                 done(json_text(value));
               }
             }];
  }

  void hide() override { [window_ orderOut:nil]; }

  void reload() override { [view_ reload]; }

  void quit() override {
    if (window_ != nil) {
      [view_.configuration.userContentController removeAllScriptMessageHandlers];
      view_.navigationDelegate = nil;
      view_.UIDelegate = nil;
      window_.delegate = nil;
      [window_ close];
      window_ = nil;
      view_ = nil;
    }
    [notices_ drop];
    finished_ = true;
    if (terminate_pending_) {
      // AppKit ends the process from here, with status 0.
      [NSApp replyToApplicationShouldTerminate:YES];
      return;
    }
    [NSApp stop:nil];
    // stop: takes effect after the next event; this one wakes the loop at once.
    [NSApp postEvent:[NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                        location:NSZeroPoint
                                   modifierFlags:0
                                       timestamp:0
                                    windowNumber:0
                                         context:nil
                                         subtype:0
                                           data1:0
                                           data2:0]
             atStart:YES];
  }

  // Through the UserNotifications framework, which serves bundled applications only; the first
  // notice asks the user whether the application may show any. No trigger: shown at once.
  void notify(std::string_view id, const Notice& notice) override {
    if (notices_ == nil) return;
    UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
    content.title = to_ns(notice.title);
    content.body = to_ns(notice.body);
    [notices_ post:[UNNotificationRequest requestWithIdentifier:to_ns(id) content:content trigger:nil]];
  }

  // What the delegate hands on; all of it comes on the main thread.

  void launched() { core_.activate(); }
  void reopen() { core_.activate(); }  // the Dock icon clicked, or the application opened again

  // ⌘Q, Quit in the Dock, logging out: the answer waits until the exit callback has run.
  NSApplicationTerminateReply should_terminate() {
    if (finished_) return NSTerminateNow;
    terminate_pending_ = true;
    core_.request_exit(ExitCause::quit);
    return NSTerminateLater;
  }

  void close_requested() { core_.request_exit(ExitCause::close); }

  bool allows_navigation(WKNavigationAction* action) const {
    // No target frame: the page asks for a new window.
    return action.targetFrame != nil && is_page_uri(uri_of(action.request.URL));
  }

  void page_loaded(WKWebView* view) { core_.page_loaded(uri_of(view.URL)); }

  void web_process_ended() { core_.web_process_ended(); }

  // Answered at once, on this thread, so no task is ever in flight when WebKit stops one.
  void serve_file(id<WKURLSchemeTask> task) {
    NSURL* url = task.request.URL;
    if (url == nil) {
      [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain code:NSURLErrorBadURL userInfo:nil]];
      return;
    }
    const auto served = core_.serve_file(uri_of(url), to_utf8(url.path));
    // The page's own fetches see the type too; no other header, and no policy, is sent.
    NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc] initWithURL:url
                                                              statusCode:served.status
                                                             HTTPVersion:@"HTTP/1.1"
                                                            headerFields:@{@"Content-Type" : to_ns(served.file.mime)}];
    [task didReceiveResponse:response];
    [task didReceiveData:[NSData dataWithBytes:served.file.bytes.data() length:served.file.bytes.size()]];
    [task didFinish];
  }

  // WebKit names the frame that sent each message.
  void receive(WKScriptMessage* message, OrvaneReply reply) {
    NSString* secret = string_field(message.body, @"secret");
    NSString* command = string_field(message.body, @"cmd");
    NSString* args = string_field(message.body, @"args");
    core_.receive(
        {
            .secret = secret != nil ? std::optional(to_utf8(secret)) : std::nullopt,
            .command = command != nil ? std::optional(to_utf8(command)) : std::nullopt,
            .args = args != nil ? std::optional(to_utf8(args)) : std::nullopt,
            .from_top_frame = from_page_top_frame(message.frameInfo),
            .shown_uri = view_ != nil ? std::optional(uri_of(view_.URL)) : std::nullopt,
        },
        std::make_unique<CocoaReply>(reply));
  }

 private:
  static bool bundled() { return NSBundle.mainBundle.bundleIdentifier != nil; }

  // The view that shows the page: its own scheme served from memory, the bridge's channel and
  // script, no windows of its own, no context menu, and a reload when its web process dies.
  WKWebView* make_view(const std::string& bridge_script) {
    WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
    // Nothing of the page outlives the process: no cookies, storage or cache on disk. WebKit on
    // macOS has no cache model to choose; this page is never left, so there is nothing to keep.
    configuration.websiteDataStore = [WKWebsiteDataStore nonPersistentDataStore];
    [configuration setURLSchemeHandler:delegate_ forURLScheme:to_ns(kPageScheme)];
    // The Web Inspector stays off: WKWebView offers it only when asked to (inspectable).
    configuration.preferences.javaScriptCanOpenWindowsAutomatically = NO;

    // The bridge lives in the page's own world, where the page calls it. A user script has no
    // URL filter here: only the top frame gets it, and the navigation policy keeps every other
    // origin out of that frame; each message is checked for its sender's origin as well.
    WKUserContentController* content = configuration.userContentController;
    [content addScriptMessageHandlerWithReply:delegate_
                                 contentWorld:WKContentWorld.pageWorld
                                         name:to_ns(kBridgeChannel)];
    WKUserScript* script = [[WKUserScript alloc] initWithSource:to_ns(bridge_script)
                                                  injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                               forMainFrameOnly:YES
                                                 inContentWorld:WKContentWorld.pageWorld];
    [content addUserScript:script];

    const Window& w = settings_.window;
    OrvaneWebView* view = [[OrvaneWebView alloc] initWithFrame:NSMakeRect(0, 0, w.width, w.height)
                                                 configuration:configuration];
    view.navigationDelegate = delegate_;
    view.UIDelegate = delegate_;
    return view;
  }

  // The application's window; closing it asks the application to exit. It has no icon of its
  // own: the Dock and the About panel show the bundle's (CFBundleIconFile), so the settings' icon
  // pixels are not used here.
  NSWindow* make_window() {
    const Window& w = settings_.window;
    NSWindow* window =
        [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, w.width, w.height)
                                    styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                              NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable
                                      backing:NSBackingStoreBuffered
                                        defer:NO];
    window.releasedWhenClosed = NO;  // ARC owns it
    window.identifier = @"main";
    window.title = to_ns(w.title);
    window.tabbingMode = NSWindowTabbingModeDisallowed;  // one window, no tab bar items
    window.hasShadow = YES;
    window.delegate = delegate_;
    if (NSScreen* screen = NSScreen.mainScreen) {
      // AppKit's own placement for a new window: cascaded from the screen's top left.
      const NSRect visible = screen.visibleFrame;
      [window cascadeTopLeftFromPoint:NSMakePoint(NSMinX(visible), NSMaxY(visible))];
    }
    return window;
  }

  const Settings& settings_;
  OrvaneHostDelegate* delegate_ = nil;  // NSApp, the window and the view hold it weakly
  OrvaneNotices* notices_ = nil;        // none outside a bundle
  NSWindow* window_ = nil;
  WKWebView* view_ = nil;
  std::vector<dispatch_source_t> signal_sources_;
  bool finished_ = false;           // the exit callback has run and the window is gone
  bool terminate_pending_ = false;  // AppKit waits for replyToApplicationShouldTerminate:
  // Last member: it stops its threads before the window goes.
  HostCore core_;
};

}  // namespace orvane::host

@implementation OrvaneHostDelegate {
  orvane::host::CocoaHost* _host;
}

- (instancetype)initWithHost:(orvane::host::CocoaHost*)host {
  if ((self = [super init])) _host = host;
  return self;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  _host->launched();
}

- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)visible {
  _host->reopen();
  return NO;
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  return _host->should_terminate();
}

// Closing the window already asks the application to exit (windowShouldClose:).
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
  return NO;
}

- (BOOL)applicationSupportsSecureRestorableState:(NSApplication*)app {
  return YES;
}

- (BOOL)windowShouldClose:(NSWindow*)sender {
  _host->close_requested();
  return NO;  // the host closes it once the exit callback has run
}

// Stays within the page's origin: no navigation elsewhere, in any frame, and no new windows.
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  decisionHandler(_host->allows_navigation(action) ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
  _host->page_loaded(webView);
}

- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
  _host->web_process_ended();
}

- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
  return nil;
}

- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
  _host->serve_file(task);
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
}

// A notice shows as a banner also while the application is in front.
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions options))completionHandler {
  completionHandler(UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList);
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id reply, NSString* errorMessage))replyHandler {
  _host->receive(message, replyHandler);
}

@end

namespace orvane::host {

Result<int> run(const Settings& settings, const Handlers& handlers, Observer* observer) {
  @autoreleasepool {
    if (!window_server_available()) return std::unexpected(AppError(std::string(kNoDisplayMessage)));
    auto secret = make_secret();
    if (!secret) return std::unexpected(secret.error());
    CocoaHost host(settings, handlers, observer, std::move(*secret));
    return host.run();
  }
}

}  // namespace orvane::host
