#pragma once
// A contract's JSON ABI, parsed: its constructor, functions and events with their canonical
// signatures, selectors and topics, and the packing and unpacking of calls, results and logs
// on top of the codec.
#include "eth/abi/codec.hpp"
#include "eth/types.hpp"
#include "util/error.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace eth::abi {

extern const util::Error ErrInvalidABI;        // "abi: invalid JSON ABI"
extern const util::Error ErrMethodNotFound;    // "abi: method not found"
extern const util::Error ErrEventNotFound;     // "abi: event not found"
extern const util::Error ErrAmbiguousName;     // "abi: overloaded name, use the signature"
extern const util::Error ErrSelectorMismatch;  // "abi: call data is for another method"
extern const util::Error ErrNoTopics;          // "abi: log has no topics"
extern const util::Error ErrEventMismatch;     // "abi: log is of another event"
extern const util::Error ErrTopicCount;  // "abi: topic count does not match the indexed arguments"

struct Argument {
  std::string name;
  Type type;
  std::string internalType;
  bool indexed = false;  // events only
};

std::vector<Type> TypesOf(std::span<const Argument> args);

struct Method {
  std::string name;
  std::vector<Argument> inputs;
  std::vector<Argument> outputs;
  std::string stateMutability;
  std::string signature;  // "name(type,...)"
  Selector selector{};

  // Selector followed by the encoded arguments.
  util::Result<Bytes> Pack(std::span<const Value> args) const;
  // The arguments of call data made by Pack (the selector must be this method's).
  util::Result<std::vector<Value>> UnpackInputs(ByteView callData) const;
  // The return values of a call.
  util::Result<std::vector<Value>> UnpackOutputs(ByteView returnData) const;
};

struct Constructor {
  std::vector<Argument> inputs;
  std::string stateMutability = "nonpayable";
};

struct Event {
  std::string name;
  std::vector<Argument> inputs;
  bool anonymous = false;
  std::string signature;
  Hash topic{};  // topic 0 of a non-anonymous event's logs

  // The indexed arguments, in input order, from the topics that follow topic 0 (all topics for
  // an anonymous event). The count must match. A dynamic type comes back as its 32-byte hash.
  util::Result<std::vector<Value>> DecodeTopics(std::span<const Hash> argumentTopics) const;
  // The non-indexed arguments, in input order, from the log data.
  util::Result<std::vector<Value>> DecodeData(ByteView data) const;
  // Every argument in input order from a whole log: topic 0 must be this event's topic (unless
  // anonymous), then the indexed arguments from the topics and the rest from the data.
  util::Result<std::vector<Value>> Unpack(std::span<const Hash> topics, ByteView data) const;
};

class ABI {
 public:
  // Reads a JSON ABI array. Function, constructor and event entries are kept; fallback,
  // receive and error entries are skipped. A malformed text or an argument of a type the
  // codec does not support is an error (ErrInvalidABI, ErrUnsupportedType).
  static util::Result<ABI> Parse(std::string_view json);

  const Constructor& GetConstructor() const { return constructor_; }
  bool HasConstructor() const { return hasConstructor_; }
  const std::vector<Method>& Methods() const { return methods_; }
  const std::vector<Event>& Events() const { return events_; }

  // By name, or by full signature ("name(type,...)") for an overloaded name.
  util::Result<const Method*> MethodByName(std::string_view name) const;
  util::Result<const Event*> EventByName(std::string_view name) const;
  const Method* MethodBySelector(const Selector& selector) const;  // nullptr when none
  const Event* EventByTopic(const Hash& topic) const;              // nullptr when none

  // Call data for a method.
  util::Result<Bytes> Pack(std::string_view method, std::span<const Value> args) const;
  // The constructor's encoded arguments (empty when it takes none).
  util::Result<Bytes> PackConstructor(std::span<const Value> args) const;
  // A method's return values.
  util::Result<std::vector<Value>> Unpack(std::string_view method, ByteView returnData) const;
  // Every argument of one of an event's logs, see Event::Unpack.
  util::Result<std::vector<Value>> UnpackLog(std::string_view event, std::span<const Hash> topics,
                                             ByteView data) const;

 private:
  Constructor constructor_;
  bool hasConstructor_ = false;
  std::vector<Method> methods_;
  std::vector<Event> events_;
};

// Contract-creation data: the creation code followed by the packed constructor arguments.
util::Result<Bytes> PackDeploy(const ABI& abi, ByteView creationCode, std::span<const Value> args);

}  // namespace eth::abi
