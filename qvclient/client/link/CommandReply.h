#pragma once

#include "Util/Json.h"

#include <optional>
#include <string>

class QvcpRequest;

// The shapes in which the agent's commands answer. Every handler builds its
// failures and sends its replies through these, so that the panel sees one
// form whatever command it sent.

// {"success": false, "detail": detail}, with "httpStatus" when given.
json commandFailure(const std::string& detail, std::optional<int> httpStatus = std::nullopt);

// Sends "<command>.status" with the request's task id and `reply` as data over
// the server link; held in the link's queue while it is not authenticated.
// Throws std::runtime_error when there is no server link or it refuses to
// hold more. Any thread.
void sendCommandReply(const QvcpRequest& request, const json& reply);

// Answers "<command>.status" with the request's task id on the connection the
// request came on (for commands whose answer must not outlive that
// connection). Any thread.
void answerCommandStatus(QvcpRequest& request, const json& reply);
