// Publishing without waiting: for notices whose publisher must never be held up by the broker.
#pragma once

#include <memory>
#include <string>

#include "common/mqtt/mqtt.h"
#include "common/status/status.h"

namespace acs::mqtt {

// Publishes at `qos` and returns as soon as the client has taken the message for sending, without
// waiting for it to be written or, at QoS 1, for the broker's acknowledgement: a notice published
// this way never holds up its caller, and messages handed over one after another go out on the
// connection in that order. Errors known at once are returned as by Publish ("mqtt client is nil",
// "empty topic", "invalid topic <topic>", the client closed or not connected, the client's error);
// a failure that comes later (the connection lost before the broker took the message) is logged
// as "mqtt: publish to <topic> failed: <error>".
Status PublishNoWait(const std::shared_ptr<Client>& client, std::string topic, std::string payload,
                     bool retain, QoS qos = QoS::kAtMostOnce);

}  // namespace acs::mqtt
