// Stand-in for the SDK header <UserNotifications/UserNotifications.h>, for the parse check of tests/macos only:
// declarations of what cocoa_webkit.mm uses, written from Apple's documentation. Not the SDK; never built into anything.
#pragma once
#include <Foundation/Foundation.h>
typedef NSUInteger UNAuthorizationOptions;
// A single bit; alerts are the only authorization option declared.
enum : UNAuthorizationOptions { UNAuthorizationOptionAlert = 1 << 2 };
typedef NSUInteger UNNotificationPresentationOptions;
// List and banner are separate bits. A willPresent handler can pass both, joined with |, to show a
// notification while the app is in front.
enum : UNNotificationPresentationOptions { UNNotificationPresentationOptionList = 1 << 3, UNNotificationPresentationOptionBanner = 1 << 4 };
// Forward declarations cover the trigger, which is only passed as a pointer, and the center, which
// the delegate protocol names before its interface.
@class UNNotificationTrigger, UNUserNotificationCenter;
@interface UNNotificationContent : NSObject
@end
@interface UNMutableNotificationContent : UNNotificationContent
@property(copy) NSString* title;
@property(copy) NSString* body;
@end
@interface UNNotificationRequest : NSObject
+ (instancetype)requestWithIdentifier:(NSString*)identifier content:(UNNotificationContent*)content trigger:(UNNotificationTrigger*)trigger;
@end
@interface UNNotification : NSObject
@end
@protocol UNUserNotificationCenterDelegate <NSObject>
@optional
- (void)userNotificationCenter:(UNUserNotificationCenter*)center willPresentNotification:(UNNotification*)notification withCompletionHandler:(void (^)(UNNotificationPresentationOptions options))completionHandler;
@end
@interface UNUserNotificationCenter : NSObject
@property(class, readonly, strong) UNUserNotificationCenter* currentNotificationCenter;
// The center does not keep its delegate alive; the delegate's owner must hold it.
@property(weak) id<UNUserNotificationCenterDelegate> delegate;
- (void)requestAuthorizationWithOptions:(UNAuthorizationOptions)options completionHandler:(void (^)(BOOL granted, NSError* error))completionHandler;
- (void)addNotificationRequest:(UNNotificationRequest*)request withCompletionHandler:(void (^)(NSError* error))completionHandler;
@end
