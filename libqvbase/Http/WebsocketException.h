#pragma once

#include <stdexcept>
#include <string>

// Thrown by a websocket handler to answer with an error under a command name
// of its choice: {"cmd":<cmd>,"data":{"detail":<message>,"success":false}}.
class WebsocketException : public std::runtime_error {
public:
    WebsocketException(std::string cmd, const std::string& message)
        : std::runtime_error(message), _cmd(std::move(cmd)) {}

    const std::string& cmd() const { return _cmd; }

private:
    std::string _cmd;
};
