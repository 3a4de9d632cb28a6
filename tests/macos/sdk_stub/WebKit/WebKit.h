// Stand-in for the SDK header <WebKit/WebKit.h>, for the parse check of tests/macos only: declarations of
// what cocoa_webkit.mm uses, written from Apple's documentation. Not the SDK; never built into anything.
#pragma once
#include <AppKit/AppKit.h>
// Forward declarations let the protocols and classes below name each other in any order.
@class WKWebView, WKFrameInfo, WKWebViewConfiguration, WKNavigation, WKWindowFeatures, WKUserContentController;
@interface WKSecurityOrigin : NSObject
@property(readonly, copy) NSString* protocol;
@property(readonly, copy) NSString* host;
@property(readonly) NSInteger port;
@end
@interface WKFrameInfo : NSObject <NSCopying>
@property(readonly, getter=isMainFrame) BOOL mainFrame;
@property(readonly, copy) NSURLRequest* request;
// The protocol, host and port of the frame that sent a message. A handler can compare them with
// the origin it expects before acting on the message.
@property(readonly) WKSecurityOrigin* securityOrigin;
@end
@interface WKContentWorld : NSObject
@property(class, readonly) WKContentWorld* pageWorld;
@end
@interface WKScriptMessage : NSObject
@property(readonly, copy) id body;
@property(readonly, copy) WKFrameInfo* frameInfo;
@end
@protocol WKScriptMessageHandlerWithReply <NSObject>
- (void)userContentController:(WKUserContentController*)userContentController didReceiveScriptMessage:(WKScriptMessage*)message replyHandler:(void (^)(id _Nullable reply, NSString* _Nullable errorMessage))replyHandler;
@end
typedef NSInteger WKUserScriptInjectionTime;
// Zero runs a user script before any of the page's own scripts.
enum : WKUserScriptInjectionTime { WKUserScriptInjectionTimeAtDocumentStart = 0 };
@interface WKUserScript : NSObject
- (instancetype)initWithSource:(NSString*)source injectionTime:(WKUserScriptInjectionTime)injectionTime forMainFrameOnly:(BOOL)forMainFrameOnly inContentWorld:(WKContentWorld*)contentWorld;
@end
@interface WKUserContentController : NSObject
- (void)addUserScript:(WKUserScript*)userScript;
- (void)addScriptMessageHandlerWithReply:(id<WKScriptMessageHandlerWithReply>)scriptMessageHandlerWithReply contentWorld:(WKContentWorld*)contentWorld name:(NSString*)name;
- (void)removeAllScriptMessageHandlers;
@end
@protocol WKURLSchemeTask <NSObject>
@property(readonly, copy) NSURLRequest* request;
- (void)didReceiveResponse:(NSURLResponse*)response;
- (void)didReceiveData:(NSData*)data;
- (void)didFinish;
- (void)didFailWithError:(NSError*)error;
// A scheme task takes a response, then any data, then didFinish, or a single didFailWithError
// instead.
@end
@protocol WKURLSchemeHandler <NSObject>
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask;
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask;
// Requests to a scheme registered with setURLSchemeHandler come through start; stop arrives when
// the web view drops a task, after which the task must not be answered.
@end
@interface WKWebsiteDataStore : NSObject
+ (WKWebsiteDataStore*)nonPersistentDataStore;
@end
@interface WKPreferences : NSObject
@property BOOL javaScriptCanOpenWindowsAutomatically;
@end
@interface WKWebViewConfiguration : NSObject <NSCopying>
@property(strong) WKWebsiteDataStore* websiteDataStore;
@property(strong) WKPreferences* preferences;
@property(strong) WKUserContentController* userContentController;
- (void)setURLSchemeHandler:(id<WKURLSchemeHandler>)urlSchemeHandler forURLScheme:(NSString*)urlScheme;
@end
@interface WKNavigationAction : NSObject
@property(readonly, copy) NSURLRequest* request;
// targetFrame is nil when a navigation asks for a new window; that same case reaches
// createWebViewWithConfiguration on the UI delegate.
@property(readonly) WKFrameInfo* targetFrame;
@end
typedef NSInteger WKNavigationActionPolicy;
// A decision handler takes one of these two values and must be called exactly once per navigation
// action.
enum : WKNavigationActionPolicy { WKNavigationActionPolicyCancel = 0, WKNavigationActionPolicyAllow = 1 };
@interface WKNavigation : NSObject
@end
@interface WKWindowFeatures : NSObject
@end
@protocol WKNavigationDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler;
- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation;
- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView;
@end
@protocol WKUIDelegate <NSObject>
@optional
- (WKWebView*)webView:(WKWebView*)webView createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration forNavigationAction:(WKNavigationAction*)navigationAction windowFeatures:(WKWindowFeatures*)windowFeatures;
@end
@interface WKWebView : NSView
- (instancetype)initWithFrame:(NSRect)frame configuration:(WKWebViewConfiguration*)configuration;
// The property returns a copy, so changing it after the web view is made leaves the view as it
// was.
@property(readonly, copy) WKWebViewConfiguration* configuration;
// Both delegates are weak; the web view does not keep them alive.
@property(weak) id<WKNavigationDelegate> navigationDelegate;
@property(weak) id<WKUIDelegate> UIDelegate;
@property(readonly, copy) NSURL* URL;
- (WKNavigation*)loadRequest:(NSURLRequest*)request;
- (WKNavigation*)reload;
- (void)callAsyncJavaScript:(NSString*)functionBody arguments:(NSDictionary<NSString*, id>*)arguments inFrame:(WKFrameInfo*)frame inContentWorld:(WKContentWorld*)contentWorld completionHandler:(void (^)(id result, NSError* error))completionHandler;
@end
