/*
 * Turns a JSON contract ABI into methods, events and a constructor, and uses them to convert
 * between Values and the bytes of calls, results, logs and deployments. ABI::Parse derives each
 * signature first and the selector or topic from it. The ABI-level calls look an entry up by name
 * and hand over to its Method or Event, which lists its argument types and leaves the byte work to
 * Encode, Decode and DecodeWord. Failures come back as errors that mostly name the entry
 * concerned.
 */
#include "eth/abi/abi.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace eth::abi {

const util::Error ErrInvalidABI = util::NewError("abi: invalid JSON ABI");
const util::Error ErrMethodNotFound = util::NewError("abi: method not found");
const util::Error ErrEventNotFound = util::NewError("abi: event not found");
const util::Error ErrAmbiguousName = util::NewError("abi: overloaded name, use the signature");
const util::Error ErrSelectorMismatch = util::NewError("abi: call data is for another method");
const util::Error ErrNoTopics = util::NewError("abi: log has no topics");
const util::Error ErrEventMismatch = util::NewError("abi: log is of another event");
const util::Error ErrTopicCount =
    util::NewError("abi: topic count does not match the indexed arguments");

namespace json = boost::json;

namespace {

util::Error Invalid(std::string_view what) {
  return util::Errorf("{}: {}", ErrInvalidABI, what);
}

// A member that must be a string when present; absent gives fallback.
util::Result<std::string> StringMember(const json::object& o, std::string_view key,
                                       std::string fallback = {}) {
  // An explicit null counts as absent, so "type": null also yields the fallback; only a value of
  // another kind is an error.
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return fallback;
  const json::string* s = v->if_string();
  if (!s) return util::Fail(Invalid(std::string(key) + " is not a string"));
  return std::string(s->data(), s->size());
}

// Absent and null both read as false, so an argument is indexed and an event anonymous only when
// the JSON says so outright.
util::Result<bool> BoolMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return false;
  const bool* b = v->if_bool();
  if (!b) return util::Fail(Invalid(std::string(key) + " is not a boolean"));
  return *b;
}

// A missing list is an empty one, not an error: a function entry without "outputs" becomes a
// method that returns nothing. One bad argument fails the whole list, because dropping it would
// shift the positions of those after it.
util::Result<std::vector<Argument>> Arguments(const json::object& entry, std::string_view key) {
  std::vector<Argument> out;
  const json::value* v = entry.if_contains(key);
  if (!v || v->is_null()) return out;
  const json::array* list = v->if_array();
  if (!list) return util::Fail(Invalid(std::string(key) + " is not an array"));
  for (const json::value& item : *list) {
    const json::object* o = item.if_object();
    if (!o) return util::Fail(Invalid("an argument is not an object"));
    Argument arg;
    auto name = StringMember(*o, "name");
    auto typeText = StringMember(*o, "type");
    auto internalType = StringMember(*o, "internalType");
    auto indexed = BoolMember(*o, "indexed");
    if (!name) return util::Fail(name.error());
    if (!typeText) return util::Fail(typeText.error());
    if (!internalType) return util::Fail(internalType.error());
    if (!indexed) return util::Fail(indexed.error());
    auto type = Type::Parse(*typeText);
    if (!type) return util::Fail(type.error());
    arg.name = std::move(*name);
    arg.type = *type;
    arg.internalType = std::move(*internalType);
    arg.indexed = *indexed;
    out.push_back(std::move(arg));
  }
  return out;
}

// The selector and the topic are hashes of this exact text, so it holds no spaces, argument names
// or indexed marks: a transfer of an address and a uint256 gives "transfer(address,uint256)". A
// change in the format would change every hash.
std::string Signature(std::string_view name, std::span<const Argument> args) {
  std::string s(name);
  s += '(';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) s += ',';
    s += args[i].type.String();
  }
  s += ')';
  return s;
}

// Finds an item by full signature or by plain name. With f(address) and f(uint256) in the list,
// "f" fails as ambiguous while "f(uint256)" finds the second. The scan runs on after the first
// name match to notice an overload. The pointer returned points into items, so it is valid only
// while that vector lives unchanged.
template <class T>
util::Result<const T*> ByName(const std::vector<T>& items, std::string_view name,
                              const util::Error& notFound) {
  const T* found = nullptr;
  for (const T& item : items) {
    if (item.signature == name) return &item;
    if (item.name == name) {
      if (found) return util::Fail(util::Errorf("{}: {}", ErrAmbiguousName, name));
      found = &item;
    }
  }
  if (!found) return util::Fail(util::Errorf("{}: {}", notFound, name));
  return found;
}

}  // namespace

std::vector<Type> TypesOf(std::span<const Argument> args) {
  std::vector<Type> types;
  types.reserve(args.size());
  for (const Argument& a : args) types.push_back(a.type);
  return types;
}

// The call data is the selector followed by the encoded arguments: for two one-word arguments, 4 +
// 64 = 68 bytes.
util::Result<Bytes> Method::Pack(std::span<const Value> args) const {
  auto encoded = Encode(TypesOf(inputs), args);
  if (!encoded) return util::Fail(util::Errorf("{}: {}", signature, encoded.error()));
  Bytes out(selector.begin(), selector.end());
  out.insert(out.end(), encoded->begin(), encoded->end());
  return out;
}

util::Result<std::vector<Value>> Method::UnpackInputs(ByteView callData) const {
  // Must come first: the comparison below reads selector.size() bytes of callData, and the subspan
  // after it needs at least as many.
  if (callData.size() < selector.size()) {
    return util::Fail(util::Errorf("{}: call data of {} bytes", ErrShortData, callData.size()));
  }
  if (!std::equal(selector.begin(), selector.end(), callData.begin())) {
    return util::Fail(util::Errorf("{}: want {}", ErrSelectorMismatch, signature));
  }
  // Offsets of dynamic arguments count from the end of the selector, so Decode has to be given the
  // data without it.
  auto values = Decode(TypesOf(inputs), callData.subspan(selector.size()));
  if (!values) return util::Fail(util::Errorf("{}: {}", signature, values.error()));
  return values;
}

// Return data carries no selector, so it is decoded from its first byte.
util::Result<std::vector<Value>> Method::UnpackOutputs(ByteView returnData) const {
  auto values = Decode(TypesOf(outputs), returnData);
  if (!values) return util::Fail(util::Errorf("{} result: {}", signature, values.error()));
  return values;
}

// Expects only the topics of arguments, with the signature topic already taken off, and returns
// the indexed values in declaration order.
util::Result<std::vector<Value>> Event::DecodeTopics(std::span<const Hash> argumentTopics) const {
  std::vector<Value> out;
  size_t next = 0;
  for (const Argument& a : inputs) {
    if (!a.indexed) continue;
    // Too few topics end the loop here and too many are left unread by it; the count check below
    // turns both into ErrTopicCount. With three indexed arguments and two topics, two are decoded
    // and then 2 != 3 fails.
    if (next == argumentTopics.size()) break;
    auto v = DecodeWord(a.type, argumentTopics[next++].bytes);
    if (!v) return util::Fail(util::Errorf("{} topic {}: {}", name, a.name, v.error()));
    out.push_back(std::move(*v));
  }
  const auto indexed = static_cast<size_t>(
      std::count_if(inputs.begin(), inputs.end(), [](const Argument& a) { return a.indexed; }));
  if (argumentTopics.size() != indexed) {
    return util::Fail(util::Errorf("{}: {} has {} indexed arguments, the log {} topics",
                                   ErrTopicCount, name, indexed, argumentTopics.size()));
  }
  return out;
}

// The arguments that are not indexed are encoded together as one list, so their types are gathered
// first and decoded in a single call; word by word, offsets of dynamic values would lose their
// base.
util::Result<std::vector<Value>> Event::DecodeData(ByteView data) const {
  std::vector<Type> types;
  for (const Argument& a : inputs) {
    if (!a.indexed) types.push_back(a.type);
  }
  auto values = Decode(types, data);
  if (!values) return util::Fail(util::Errorf("{} data: {}", name, values.error()));
  return values;
}

util::Result<std::vector<Value>> Event::Unpack(std::span<const Hash> topics, ByteView data) const {
  // An anonymous event logs no signature topic, so all its topics are arguments and nothing in the
  // log can be checked against the event.
  if (!anonymous) {
    if (topics.empty()) return util::Fail(util::Errorf("{}: want {}", ErrNoTopics, name));
    if (topics[0] != topic) return util::Fail(util::Errorf("{}: want {}", ErrEventMismatch, name));
    topics = topics.subspan(1);
  }
  auto indexed = DecodeTopics(topics);
  if (!indexed) return util::Fail(indexed.error());
  auto rest = DecodeData(data);
  if (!rest) return util::Fail(rest.error());
  std::vector<Value> out;
  out.reserve(inputs.size());
  // Puts the two groups back into declaration order, i walking the indexed values and j the
  // others. For inputs (a indexed, b, c indexed) the result is indexed[0], rest[0], indexed[1].
  // DecodeTopics has already matched its count to the inputs, which keeps i in range.
  size_t i = 0, j = 0;
  for (const Argument& a : inputs) {
    out.push_back(a.indexed ? std::move((*indexed)[i++]) : std::move((*rest)[j++]));
  }
  return out;
}

// Builds the whole ABI or fails at the first bad entry; a partly filled one is never returned.
util::Result<ABI> ABI::Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value root;
  try {
    root = json::parse(json::string_view(text.data(), text.size()), ec);
  } catch (
      const std::exception& e) {  // allocation failure only; the error_code form reports the rest
    return util::Fail(Invalid(e.what()));
  }
  if (ec) return util::Fail(Invalid(ec.message()));
  const json::array* entries = root.if_array();
  if (!entries) return util::Fail(Invalid("not an array"));

  ABI abi;
  for (const json::value& item : *entries) {
    const json::object* entry = item.if_object();
    if (!entry) return util::Fail(Invalid("an entry is not an object"));
    // An entry without a type is a function, as the ABI format says.
    auto type = StringMember(*entry, "type", "function");
    auto name = StringMember(*entry, "name");
    auto mutability = StringMember(*entry, "stateMutability", "nonpayable");
    if (!type) return util::Fail(type.error());
    if (!name) return util::Fail(name.error());
    if (!mutability) return util::Fail(mutability.error());
    // Read before the entry type is looked at, so a malformed argument fails the parse even in an
    // entry that is not kept, such as an "error".
    auto inputs = Arguments(*entry, "inputs");
    if (!inputs) return util::Fail(util::Errorf("{} inputs: {}", *name, inputs.error()));

    if (*type == "function") {
      if (name->empty()) return util::Fail(Invalid("a function without a name"));
      auto outputs = Arguments(*entry, "outputs");
      if (!outputs) return util::Fail(util::Errorf("{} outputs: {}", *name, outputs.error()));
      Method m;
      m.name = std::move(*name);
      m.inputs = std::move(*inputs);
      m.outputs = std::move(*outputs);
      m.stateMutability = std::move(*mutability);
      // Built from m's own fields because name and inputs have been moved from by now; the
      // selector in turn needs the finished signature.
      m.signature = Signature(m.name, m.inputs);
      m.selector = SelectorOf(m.signature);
      abi.methods_.push_back(std::move(m));
    } else if (*type == "event") {
      if (name->empty()) return util::Fail(Invalid("an event without a name"));
      auto anonymous = BoolMember(*entry, "anonymous");
      if (!anonymous) return util::Fail(anonymous.error());
      Event e;
      e.name = std::move(*name);
      e.inputs = std::move(*inputs);
      e.anonymous = *anonymous;
      e.signature = Signature(e.name, e.inputs);
      e.topic = EventTopic(e.signature);
      abi.events_.push_back(std::move(e));
    } else if (*type == "constructor") {
      // A constructor has no name to tell overloads apart, so a second one is refused, whereas
      // functions sharing a name are all kept.
      if (abi.hasConstructor_) return util::Fail(Invalid("two constructors"));
      abi.hasConstructor_ = true;
      abi.constructor_.inputs = std::move(*inputs);
      abi.constructor_.stateMutability = std::move(*mutability);
    } else if (*type != "fallback" && *type != "receive" && *type != "error") {
      return util::Fail(Invalid("unknown entry type " + *type));
    }
  }
  return abi;
}

util::Result<const Method*> ABI::MethodByName(std::string_view name) const {
  return ByName(methods_, name, ErrMethodNotFound);
}

util::Result<const Event*> ABI::EventByName(std::string_view name) const {
  return ByName(events_, name, ErrEventNotFound);
}

// Returns null, not an error, when nothing matches. The pointer belongs to this ABI and must not
// outlive it.
const Method* ABI::MethodBySelector(const Selector& selector) const {
  for (const Method& m : methods_) {
    if (m.selector == selector) return &m;
  }
  return nullptr;
}

const Event* ABI::EventByTopic(const Hash& topic) const {
  for (const Event& e : events_) {
    // The first topic of an anonymous event's log is not its signature hash, so such an event
    // can't be recognised this way and must be asked for by name.
    if (!e.anonymous && e.topic == topic) return &e;
  }
  return nullptr;
}

util::Result<Bytes> ABI::Pack(std::string_view method, std::span<const Value> args) const {
  auto m = MethodByName(method);
  if (!m) return util::Fail(m.error());
  return (*m)->Pack(args);
}

// Constructor arguments are encoded without a selector. When the ABI lists no constructor,
// constructor_ is still in its initial state and its inputs are what args are encoded against.
util::Result<Bytes> ABI::PackConstructor(std::span<const Value> args) const {
  auto encoded = Encode(TypesOf(constructor_.inputs), args);
  if (!encoded) return util::Fail(util::Errorf("constructor: {}", encoded.error()));
  return encoded;
}

util::Result<std::vector<Value>> ABI::Unpack(std::string_view method, ByteView returnData) const {
  auto m = MethodByName(method);
  if (!m) return util::Fail(m.error());
  return (*m)->UnpackOutputs(returnData);
}

// Takes the topics as the log holds them, signature topic included, since Event::Unpack checks and
// removes it.
util::Result<std::vector<Value>> ABI::UnpackLog(std::string_view event,
                                                std::span<const Hash> topics, ByteView data) const {
  auto e = EventByName(event);
  if (!e) return util::Fail(e.error());
  return (*e)->Unpack(topics, data);
}

// Deployment data is the creation code with the encoded arguments directly behind it, which is
// where the constructor reads them.
util::Result<Bytes> PackDeploy(const ABI& abi, ByteView creationCode, std::span<const Value> args) {
  auto packed = abi.PackConstructor(args);
  if (!packed) return util::Fail(packed.error());
  Bytes out(creationCode.begin(), creationCode.end());
  out.insert(out.end(), packed->begin(), packed->end());
  return out;
}

}  // namespace eth::abi
