// Stand-in for the SDK header <Foundation/Foundation.h>, for the parse check of tests/macos only: declarations of
// what cocoa_webkit.mm uses, written from Apple's documentation. Not the SDK; never built into anything.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
// BOOL is the C++ bool, and YES, NO and nil are defined on top of it. This lets a condition test a
// BOOL directly and compare any pointer with nil.
typedef long NSInteger;
typedef unsigned long NSUInteger;
typedef bool BOOL;
#define YES true
#define NO false
#define nil nullptr
// NSPoint and NSRect are aliases of the CG structs, so a value of one passes wherever the other is
// expected.
typedef double CGFloat;
struct CGPoint { CGFloat x, y; };
struct CGSize { CGFloat width, height; };
struct CGRect { CGPoint origin; CGSize size; };
typedef CGPoint NSPoint;
typedef CGRect NSRect;
// For example, NSMakeRect(10, 20, 300, 400) has its origin at (10, 20) and a size of 300 by 400.
inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) { return NSRect{{x, y}, {w, h}}; }
inline NSPoint NSMakePoint(CGFloat x, CGFloat y) { return NSPoint{x, y}; }
inline CGFloat NSMinX(NSRect r) { return r.origin.x; }
// Traced on that rectangle, the result is the origin's y plus the height: 20 + 400 = 420.
inline CGFloat NSMaxY(NSRect r) { return r.origin.y + r.size.height; }
// Declared extern with no value here, so the constant can be named but is defined nowhere in this
// header.
extern const NSPoint NSZeroPoint;
// The CF types are opaque pointers, released by hand through CFRelease.
typedef const void* CFTypeRef;
typedef const struct __CFDictionary* CFDictionaryRef;
void CFRelease(CFTypeRef cf);

// Forward declarations let the interfaces below refer to each other whatever their order.
@class NSString, NSArray, NSDictionary, NSData, NSURL, NSError, NSMethodSignature;
// The NSObject protocol and the NSObject class share one name; the class adopts the protocol.
// Other protocols, such as NSWindowDelegate, can then require isKindOfClass and isEqual.
@protocol NSObject
- (BOOL)isKindOfClass:(Class)aClass;
- (BOOL)isEqual:(id)object;
@end
@interface NSObject <NSObject>
+ (instancetype)alloc;
+ (instancetype)new;
+ (Class)class;
- (instancetype)init;
- (id)copy;
@end
typedef struct {
  unsigned long state;
  id __unsafe_unretained* itemsPtr;
  unsigned long* mutationsPtr;
  unsigned long extra[5];
} NSFastEnumerationState;
@protocol NSFastEnumeration
- (NSUInteger)countByEnumeratingWithState:(NSFastEnumerationState*)state objects:(id __unsafe_unretained[])buffer count:(NSUInteger)len;
@end
@protocol NSCopying
- (id)copyWithZone:(void*)zone;
@end

typedef NSUInteger NSStringEncoding;
// An encoding tells initWithBytes and dataUsingEncoding how to read or write the raw bytes.
enum : NSStringEncoding { NSUTF8StringEncoding = 4, NSISOLatin1StringEncoding = 5 };
// NSCopying is what allows NSString values in copy properties such as NSWindow.title.
@interface NSString : NSObject <NSCopying>
- (instancetype)initWithBytes:(const void*)bytes length:(NSUInteger)len encoding:(NSStringEncoding)encoding;
- (NSData*)dataUsingEncoding:(NSStringEncoding)encoding allowLossyConversion:(BOOL)lossy;
- (NSString*)stringByAppendingString:(NSString*)aString;
- (BOOL)isEqualToString:(NSString*)aString;
@property(readonly) NSUInteger length;
@end
@interface NSData : NSObject
+ (instancetype)dataWithBytes:(const void*)bytes length:(NSUInteger)length;
@property(readonly) const void* bytes;
@property(readonly) NSUInteger length;
@end
@interface NSNumber : NSObject
+ (NSNumber*)numberWithBool:(BOOL)value;
@end
@interface NSArray<__covariant ObjectType> : NSObject <NSFastEnumeration>
+ (instancetype)arrayWithObjects:(const ObjectType _Nonnull[])objects count:(NSUInteger)cnt;
@end
@interface NSDictionary<__covariant KeyType, __covariant ObjectType> : NSObject <NSFastEnumeration>
+ (instancetype)dictionaryWithObjects:(const ObjectType _Nonnull[])objects forKeys:(const KeyType _Nonnull[])keys count:(NSUInteger)cnt;
- (ObjectType)objectForKey:(KeyType)aKey;
- (ObjectType)objectForKeyedSubscript:(KeyType)key;
@end
typedef NSString* NSErrorDomain;
// The domain is declared extern and compared by value, as in an error built with NSURLErrorBadURL.
extern NSErrorDomain const NSURLErrorDomain;
enum : NSInteger { NSURLErrorBadURL = -1000 };
@interface NSError : NSObject
+ (instancetype)errorWithDomain:(NSErrorDomain)domain code:(NSInteger)code userInfo:(NSDictionary<NSString*, id>*)dict;
@property(readonly, copy) NSDictionary<NSString*, id>* userInfo;
@property(readonly, copy) NSString* localizedDescription;
@end
typedef NSUInteger NSJSONReadingOptions;
typedef NSUInteger NSJSONWritingOptions;
// With this bit set, the top level of the JSON may be a bare string or number rather than an array
// or object.
enum : NSJSONReadingOptions { NSJSONReadingFragmentsAllowed = 1UL << 2 };
@interface NSJSONSerialization : NSObject
+ (BOOL)isValidJSONObject:(id)obj;
+ (NSData*)dataWithJSONObject:(id)obj options:(NSJSONWritingOptions)opt error:(NSError**)error;
+ (id)JSONObjectWithData:(NSData*)data options:(NSJSONReadingOptions)opt error:(NSError**)error;
@end
@interface NSURL : NSObject
+ (instancetype)URLWithString:(NSString*)URLString;
@property(readonly, copy) NSString* absoluteString;
@property(readonly, copy) NSString* path;
@end
@interface NSURLRequest : NSObject
+ (instancetype)requestWithURL:(NSURL*)URL;
@property(readonly, copy) NSURL* URL;
@end
@interface NSURLResponse : NSObject
@end
@interface NSHTTPURLResponse : NSURLResponse
- (instancetype)initWithURL:(NSURL*)url statusCode:(NSInteger)statusCode HTTPVersion:(NSString*)HTTPVersion headerFields:(NSDictionary<NSString*, NSString*>*)headerFields;
@end
@interface NSBundle : NSObject
@property(class, readonly, strong) NSBundle* mainBundle;
@property(readonly, copy) NSString* bundleIdentifier;
@end
@interface NSThread : NSObject
@property(class, readonly) BOOL isMainThread;
@end
@interface NSNotification : NSObject
@end
