// Stand-in for the SDK header <AppKit/AppKit.h>, for the parse check of tests/macos only: declarations of
// what cocoa_webkit.mm uses, written from Apple's documentation. Not the SDK; never built into anything.
#pragma once
#include <Foundation/Foundation.h>
// These are forward declarations, so interfaces can name these classes before they are declared.
// NSView takes an NSMenu and an NSEvent before either is defined. NSGraphicsContext never gets an
// interface here; it appears only as a pointer parameter.
@class NSMenu, NSEvent, NSWindow, NSGraphicsContext;
typedef NSUInteger NSEventModifierFlags;
// Each flag is a separate bit (17, 19, 20), so a modifier mask can join them with | and test them
// with &.
enum : NSEventModifierFlags { NSEventModifierFlagShift = 1 << 17, NSEventModifierFlagOption = 1 << 19, NSEventModifierFlagCommand = 1 << 20 };
typedef NSUInteger NSEventType;
// The application-defined type marks an event that the program builds itself with
// otherEventWithType and posts to its own queue.
enum : NSEventType { NSEventTypeApplicationDefined = 15 };
typedef NSInteger NSApplicationActivationPolicy;
enum : NSApplicationActivationPolicy { NSApplicationActivationPolicyRegular = 0 };
typedef NSUInteger NSApplicationTerminateReply;
// With NSTerminateLater, quitting waits until replyToApplicationShouldTerminate is called with the
// final answer.
enum : NSApplicationTerminateReply { NSTerminateCancel = 0, NSTerminateNow = 1, NSTerminateLater = 2 };
typedef NSUInteger NSApplicationActivationOptions;
enum : NSApplicationActivationOptions { NSApplicationActivateAllWindows = 1 << 0 };
typedef NSUInteger NSWindowStyleMask;
// Borderless is zero, the absence of every other bit; the rest are single bits joined into one
// mask.
enum : NSWindowStyleMask {
  NSWindowStyleMaskBorderless = 0, NSWindowStyleMaskTitled = 1 << 0, NSWindowStyleMaskClosable = 1 << 1,
  NSWindowStyleMaskMiniaturizable = 1 << 2, NSWindowStyleMaskResizable = 1 << 3 };
typedef NSUInteger NSBackingStoreType;
enum : NSBackingStoreType { NSBackingStoreBuffered = 2 };
typedef NSInteger NSWindowTabbingMode;
enum : NSWindowTabbingMode { NSWindowTabbingModeDisallowed = 2 };
typedef NSInteger NSWindowLevel;
// Being static const, the level is a constant in each file that includes the header and needs no
// definition elsewhere.
static const NSWindowLevel NSFloatingWindowLevel = 3;
// An identifier is a plain NSString pointer, so any string can be assigned to a window's
// identifier.
typedef NSString* NSUserInterfaceItemIdentifier;

@interface NSResponder : NSObject
@end
@interface NSView : NSResponder
- (instancetype)initWithFrame:(NSRect)frameRect;
- (void)willOpenMenu:(NSMenu*)menu withEvent:(NSEvent*)event;
@end
@interface NSMenuItem : NSObject
+ (NSMenuItem*)separatorItem;
// A strong property keeps the submenu alive for as long as the item holds it.
@property(strong) NSMenu* submenu;
@property NSEventModifierFlags keyEquivalentModifierMask;
@end
@interface NSMenu : NSObject
- (instancetype)initWithTitle:(NSString*)title;
- (NSMenuItem*)addItemWithTitle:(NSString*)string action:(SEL)selector keyEquivalent:(NSString*)charCode;
- (void)addItem:(NSMenuItem*)newItem;
- (void)removeAllItems;
@end
@interface NSEvent : NSObject
+ (NSEvent*)otherEventWithType:(NSEventType)type location:(NSPoint)location modifierFlags:(NSEventModifierFlags)flags timestamp:(double)time windowNumber:(NSInteger)wNum context:(NSGraphicsContext*)unusedPassNil subtype:(short)subtype data1:(NSInteger)d1 data2:(NSInteger)d2;
@end
@interface NSScreen : NSObject
@property(class, readonly, strong) NSScreen* mainScreen;
@property(readonly) NSRect visibleFrame;
@end
@protocol NSWindowDelegate <NSObject>
@optional
- (BOOL)windowShouldClose:(NSWindow*)sender;
@end
@interface NSWindow : NSResponder
- (instancetype)initWithContentRect:(NSRect)contentRect styleMask:(NSWindowStyleMask)style backing:(NSBackingStoreType)backingStoreType defer:(BOOL)flag;
// The getter is renamed, so the value is read as isReleasedWhenClosed and written as
// releasedWhenClosed.
@property(getter=isReleasedWhenClosed) BOOL releasedWhenClosed;
@property(copy) NSUserInterfaceItemIdentifier identifier;
@property(copy) NSString* title;
@property NSWindowTabbingMode tabbingMode;
@property BOOL hasShadow;
// The delegate is weak: the window does not keep it alive, so its owner must hold a strong
// reference.
@property(weak) id<NSWindowDelegate> delegate;
@property NSWindowLevel level;
@property(strong) NSView* contentView;
- (void)center;
- (NSPoint)cascadeTopLeftFromPoint:(NSPoint)topLeftPoint;
- (void)zoom:(id)sender;
- (void)makeKeyAndOrderFront:(id)sender;
- (void)orderFront:(id)sender;
- (void)orderOut:(id)sender;
- (void)toggleFullScreen:(id)sender;
- (void)close;
@end
@class NSApplication;
// Every method is optional, so a delegate implements just the ones it needs.
@protocol NSApplicationDelegate <NSObject>
@optional
- (void)applicationDidFinishLaunching:(NSNotification*)notification;
- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)flag;
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender;
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender;
- (BOOL)applicationSupportsSecureRestorableState:(NSApplication*)app;
@end
@interface NSApplication : NSResponder
@property(class, readonly, strong) __kindof NSApplication* sharedApplication;
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
// This delegate is weak like the window's, while the three menus below are strong and stay owned
// by the application.
@property(weak) id<NSApplicationDelegate> delegate;
@property(strong) NSMenu* mainMenu;
@property(strong) NSMenu* servicesMenu;
@property(strong) NSMenu* windowsMenu;
- (void)run;
- (void)stop:(id)sender;
- (void)postEvent:(NSEvent*)event atStart:(BOOL)flag;
- (void)replyToApplicationShouldTerminate:(BOOL)shouldTerminate;
- (void)activateIgnoringOtherApps:(BOOL)flag;
- (void)activate __attribute__((availability(macos, introduced = 14.0)));
@end
extern __kindof NSApplication* NSApp;
@interface NSRunningApplication : NSObject
+ (NSArray<NSRunningApplication*>*)runningApplicationsWithBundleIdentifier:(NSString*)bundleIdentifier;
// pid_t comes from <sys/types.h>, which Foundation.h includes.
@property(readonly) pid_t processIdentifier;
- (BOOL)activateWithOptions:(NSApplicationActivationOptions)options;
@end
