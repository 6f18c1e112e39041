// The manager over real streams of the stream library, against a fake bus and a
// hosted side that asks for telemetry. Binds the bus's fixed ports, so it runs in
// a network namespace of its own.
#include "FakeBus.h"
#include "telemetry/TelemetryDataManager.h"

#include "TelemetryDataMessage.pb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using brimlet_test::AgentReplies;
using brimlet_test::FakeBus;

namespace {

std::string Take(zmq::socket_t& socket, std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, timeout) <= 0) return "<nothing>";
    zmq::message_t msg;
    (void)socket.recv(msg);
    return msg.to_string();
}

TEST(TelemetryOverBus, EachRequestGetsExactlyOneAnswer) {
    AgentReplies agent;
    const std::string answerAddress = brimlet_test::NextQueueAddress();
    const std::string requestAddress = brimlet_test::NextQueueAddress();
    FakeBus bus;  // after what its handler reads, so that its thread ends first
    bus.SetHandler([&](const nlohmann::json& req) {
        if (req.value("command", "") == "getQueueAddress") {
            const std::string name = req.value("name", "");
            const bool answers = name == "Stream_TelemetryData";
            return FakeBus::Reply(
                {{"name", name}, {"address", answers ? answerAddress : requestAddress}, {"type", answers ? "PULL" : "PUSH"}});
        }
        return agent.Handler()(req);
    });

    // The hosted side's ends of the two queues.
    zmq::context_t context(1);
    zmq::socket_t requests(context, zmq::socket_type::push);
    zmq::socket_t answers(context, zmq::socket_type::pull);
    requests.set(zmq::sockopt::linger, 0);
    answers.set(zmq::sockopt::linger, 0);
    requests.bind(requestAddress);
    answers.connect(answerAddress);

    tolq::qzc::TelemetryDataManager manager;
    const std::string request("\x08\x01", 2);
    // Until both streams are up and attached a request may go unanswered.
    std::string answer = "<nothing>";
    for (int i = 0; i < 30 && answer == "<nothing>"; ++i) {
        requests.send(zmq::buffer(request), zmq::send_flags::dontwait);
        answer = Take(answers, 500ms);
    }
    ASSERT_NE("<nothing>", answer);
    // Late answers to the warm-up requests.
    while (Take(answers, 500ms) != "<nothing>") {
    }

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        requests.send(zmq::buffer(round == 0 ? request : std::string("\x08\x04", 2)), zmq::send_flags::none);
        answer = Take(answers, 5000ms);
        tolq::communication::TelemetryMessage envelope;
        ASSERT_TRUE(envelope.ParseFromString(answer));
        EXPECT_EQ(tolq::communication::eTelemetryClientData, envelope.type());
        tolq::communication::TelemetryData data;
        ASSERT_TRUE(data.ParseFromString(envelope.data()));
        EXPECT_TRUE(data.has_platformdata() && data.has_systemdata() && data.has_productdata());
        tolq::communication::TelemetrySystemData system;
        ASSERT_TRUE(system.ParseFromString(data.systemdata()));
        EXPECT_EQ("Windows", system.type());
        EXPECT_EQ("<nothing>", Take(answers, 300ms)) << "one answer per request";
    }

    // Not a request: no answer.
    tolq::communication::TelemetryMessage reply;
    reply.set_type(tolq::communication::eTelemetryReply);
    requests.send(zmq::buffer(reply.SerializeAsString()), zmq::send_flags::none);
    EXPECT_EQ("<nothing>", Take(answers, 500ms));
}

}  // namespace
