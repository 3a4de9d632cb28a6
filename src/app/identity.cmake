# The application's identity, in one place: the program (through compile definitions), the
# bundle's Info.plist and its layout (macos_bundle.cmake) all take it from here.
set(ORVANE_APP_NAME "VPN Orvane")                 # shown to the user: window title, bundle name
set(ORVANE_APP_ID "com.vpnorvane.vpn.desktop")    # reverse-domain: the session's single instance, the bundle
