#pragma once
// An XPC listener as its owner sees it: a delegate is asked about every new
// connection whose peer has passed the listener's requirement. The socket layer
// (XPCSocketListener) and tests' fakes implement it.
//
// The delegate is held weakly and called on a layer thread; it must not block.
// Returning false invalidates the connection. invalidate() is asynchronous and
// idempotent; nothing reaches the delegate before resume() or after invalidate().

#include <memory>

#include "Platform/XPC/NSXPCConnection.h"

namespace platform {

class NSXPCListener;

class NSXPCListenerDelegate {
public:
    virtual ~NSXPCListenerDelegate() = default;
    virtual bool shouldAcceptNewConnection(NSXPCListener& listener,
                                           const std::shared_ptr<NSXPCConnection>& connection) = 0;
};

class NSXPCListener {
public:
    virtual ~NSXPCListener() = default;

    virtual void setDelegate(std::weak_ptr<NSXPCListenerDelegate> delegate) = 0;
    virtual void resume() = 0;
    virtual void invalidate() = 0;
};

}  // namespace platform
