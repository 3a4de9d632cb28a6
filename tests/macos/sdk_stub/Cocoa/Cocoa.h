// Stand-in for the SDK header <Cocoa/Cocoa.h>, for the parse check of tests/macos only: declarations of
// what cocoa_webkit.mm uses, written from Apple's documentation. Not the SDK; never built into anything.
#pragma once
#include <Foundation/Foundation.h>
#include <AppKit/AppKit.h>
