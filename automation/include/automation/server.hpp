#pragma once

// The in-process server of one edition: its class object, its objects with their reference
// counts, late binding (names, Invoke by dispatch identifier) and the early-binding slots, all
// driven by the edition's type information. An edition instantiates Server with its class and
// type library and installs the slots Server::Slots builds from its list of entries.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "VelmorAuto.h"
#include "automation/errors.hpp"
#include "automation/registration.hpp"
#include "automation/typeinfo.hpp"
#include "automation/typelib.hpp"
#include "automation/values.hpp"
#include "platform/event_pump.hpp"

namespace automation {

/// Objects of this library alive now (what "can unload now" asks).
std::atomic<long>& LiveObjects();

/// The event functions of an edition (its thread pump).
struct EditionEvents {
    void (*doEvents)();
    void (*waitEvents)(std::int32_t ms);
    void (*post)(std::function<void()> event);
};

/// The class an edition library serves through its VmServer_* entry points (server_exports.cpp,
/// linked into the editions only); set by Server::Install.
struct ServerEntries {
    std::int32_t (*getClassObject)(const char* clsid, VmClass** cls, VmError* error) = nullptr;
    const char* progid = nullptr;
    const char* clsid = nullptr;
};
ServerEntries& InstalledServer();

/// How a class's own value type travels: specialise with `static constexpr ParamType type` and
/// `static void Store(VmValue&, const T&)` for a result type the conversions below do not know.
template <class T>
struct ValueType;

/// Turns the exception in flight out of a member function into the layer's own error (AutoError
/// with the class's number and description); specialise for a class whose members raise an
/// exception type of their own. The default leaves it to the boundary.
template <class Obj>
struct MemberErrors {
    [[noreturn]] static void Rethrow() { throw; }
};

namespace detail {

template <class F>
struct MemberTraits;
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...)> {
    using Result = R;
    using Args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) const> : MemberTraits<R (C::*)(A...)> {};

// Whether a C++ parameter type carries a parameter of the type library's type.
template <class T>
concept OwnValue = requires {
    ValueType<T>::type;
};

template <class T>
constexpr bool Carries(ParamType t) {
    if constexpr (std::is_same_v<T, std::string>)
        return t == ParamType::String;
    else if constexpr (std::is_same_v<T, double>)
        return t == ParamType::Double || t == ParamType::Date;
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return t == ParamType::Bool;
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return t == ParamType::Byte;
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return t == ParamType::Long;
    else if constexpr (std::is_enum_v<T>)
        return t == ParamType::Enum;
    else if constexpr (OwnValue<T>)
        return t == ValueType<T>::type;
    else if constexpr (std::is_void_v<T>)
        return t == ParamType::None;
    else
        return false;
}

template <class Tuple, std::size_t... I>
constexpr bool Matches(const MemberInfo& m, std::index_sequence<I...>) {
    return m.params.size() == sizeof...(I) &&
           (Carries<std::tuple_element_t<I, Tuple>>(m.params[I].type) && ...);
}

template <class T>
T FromArgument(const VmValue& v, ParamType t) {
    if constexpr (std::is_same_v<T, std::string>)
        return ToBytes(v);
    else if constexpr (std::is_same_v<T, double>)
        return t == ParamType::Date ? ToDate(v) : ToDouble(v);
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return ToBool(v);
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return ToByte(v);
    else if constexpr (std::is_enum_v<T>)
        return static_cast<T>(ToLong(v));
    else
        return ToLong(v);
}

template <class T>
void Store(VmValue& v, const T& x, ParamType t) {
    if constexpr (std::is_same_v<T, std::string>)
        SetBytes(v, x);
    else if constexpr (std::is_same_v<T, double>) {
        if (t == ParamType::Date)
            VmValue_SetDate(&v, x);
        else
            VmValue_SetDouble(&v, x);
    } else if constexpr (std::is_same_v<T, std::int16_t>)
        VmValue_SetBool(&v, x);
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        VmValue_SetByte(&v, x);
    else if constexpr (OwnValue<T>)
        ValueType<T>::Store(v, x);
    else
        VmValue_SetLong(&v, static_cast<std::int32_t>(x));
}

// The value a parameter starts with: the argument converted, else its default. By-reference
// values travel in and out whatever the direction says, so a member that leaves one alone
// hands the caller's value back.
template <class T>
T Argument(const ParamInfo& p, const VmValue* args, std::uint32_t count, std::size_t i) {
    const bool present = i < count && !IsMissing(args[i]);
    if (present) return FromArgument<T>(args[i], p.type);
    if constexpr (std::is_same_v<T, std::int32_t>) {
        if (p.hasDefault) return p.defaultValue;
    }
    return T{};
}

template <class Obj, class Fn, std::size_t... I>
void Call(Obj& obj, Fn fn, const MemberInfo& m, VmValue* args, std::uint32_t count, VmValue& result,
          std::index_sequence<I...>) {
    using Traits = MemberTraits<Fn>;
    typename Traits::Args values{
        Argument<std::tuple_element_t<I, typename Traits::Args>>(m.params[I], args, count, I)...};
    if constexpr (std::is_void_v<typename Traits::Result>) {
        try {
            (obj.*fn)(std::get<I>(values)...);
        } catch (...) {
            MemberErrors<Obj>::Rethrow();
        }
    } else {
        const auto r = [&] {
            try {
                return (obj.*fn)(std::get<I>(values)...);
            } catch (...) {
                MemberErrors<Obj>::Rethrow();
            }
        }();
        Store(result, r, m.returns);
    }
    // By-reference parameters go back to the caller, in the parameter's type.
    ((m.params[I].byRef && I < count && !IsMissing(args[I])
          ? Store(args[I], std::get<I>(values), m.params[I].type)
          : void()),
     ...);
}

}  // namespace detail

template <class Obj, const TypeLibInfo& Lib>
class Server {
  public:
    /// The early-binding table: slot n (from 1) served by the function of the n-th of entries,
    /// a std::tuple of Entry in the order of Lib's members.
    template <const auto& Entries>
    static constexpr auto Slots() {
        constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Entries)>>;
        static_assert(n == Lib.members.size(), "one entry per member of the type library");
        return []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<VmSlotFn, n>{&Bind<I + 1, std::get<I>(Entries).fn>...};
        }
        (std::make_index_sequence<n>{});
    }

    /// The early-binding entry of slot Slot, calling Fn. The parameters of Fn must be those the
    /// type library gives the slot (checked when compiled).
    template <int Slot, auto Fn>
    static std::int32_t Bind(VmObject* self, VmValue* args, std::uint32_t count, VmValue* result,
                             VmError* error) noexcept {
        using Traits = detail::MemberTraits<decltype(Fn)>;
        constexpr const MemberInfo& m = Lib.members[Slot - 1];
        static_assert(detail::Matches<typename Traits::Args>(
                          m, std::make_index_sequence<std::tuple_size_v<typename Traits::Args>>{}),
                      "the member's parameters differ from the type library");
        static_assert(detail::Carries<std::decay_t<typename Traits::Result>>(m.returns) ||
                          (m.returns == ParamType::Long &&
                           std::is_same_v<typename Traits::Result, std::int32_t>),
                      "the member's result differs from the type library");
        return Boundary(error, [&] {
            Instance& o = SelfOf(self);
            const Hold hold(o);
            CheckArguments(m, args, count);
            VmValue scratch;
            VmValue_Init(&scratch);
            VmValue& out = result ? *result : scratch;
            VmValue_Clear(&out);
            const auto clear = [&] { VmValue_Clear(&scratch); };
            try {
                detail::Call(*o.impl, Fn, m, args, count, out,
                             std::make_index_sequence<std::tuple_size_v<typename Traits::Args>>{});
            } catch (...) {
                clear();
                throw;
            }
            clear();
        });
    }

    /// Installs the slots (in slot order), the edition's event functions and, when given, how
    /// it creates an object; call once, before the class object is handed out.
    static void Install(std::span<const VmSlotFn> slots, EditionEvents events,
                        std::unique_ptr<Obj> (*create)() = nullptr) {
        objectVtbl_.slotCount = static_cast<std::uint32_t>(slots.size());
        objectVtbl_.slots = slots.data();
        events_ = events;
        if (create) create_ = create;
        InstalledServer() = {&GetClassObject, Lib.progid, Lib.clsid};
    }

    static VmClass* ClassObject() { return &class_; }

    /// The exports of the library.
    static std::int32_t GetClassObject(const char* clsid, VmClass** cls, VmError* error) noexcept {
        return Boundary(error, [&] {
            if (!cls) Raise(errnum::InvalidArgument, "no place for the class object");
            *cls = nullptr;
            if (!clsid || !SameIdentifier(clsid, Lib.clsid)) {
                Raise(errnum::CannotCreate, std::string(Lib.name) + " offers no class " +
                                                (clsid ? clsid : "(null)") + "; it offers " +
                                                Lib.clsid);
            }
            *cls = &class_;
        });
    }

  private:
    struct Instance;

    // The objects of one thread, and whether that thread still runs. An object's serial
    // control and window live on its thread's pump, so only that thread may destroy them: a
    // last release elsewhere hands the destruction to the owner's next pass of events, and
    // once the owner has ended (which destroyed its objects' innards before its pump went) it
    // frees what is left at once.
    struct Home {
        std::mutex mutex;
        bool ended = false;
        platform::EventPump* pump = nullptr;
        std::unordered_set<Instance*> objects;
    };

    struct Instance {
        VmObject base;  // first, so that a VmObject* is the Instance*
        std::atomic<std::uint32_t> refs{1};
        std::thread::id owner = std::this_thread::get_id();
        std::unique_ptr<Obj> impl;  // null once its thread has ended
        std::shared_ptr<Home> home;
        bool pending = false;  // its destruction is posted to the owner (guarded by home)
    };

    // Ends the thread's objects when the thread ends. Made after the thread's first object
    // (and its pump), so it goes before what that object's creation set up for the thread.
    struct HomeGuard {
        std::shared_ptr<Home> home = std::make_shared<Home>();
        HomeGuard() { home->pump = &platform::ThreadPump(); }
        ~HomeGuard() {
            std::lock_guard lock(home->mutex);
            home->ended = true;
            for (Instance* o : home->objects) {
                if (o->pending) {
                    Destroy(o);  // its posted destruction will never run
                } else {
                    o->impl.reset();  // closes its port; the rest waits for the last release
                }
            }
            home->objects.clear();
        }
        HomeGuard(const HomeGuard&) = delete;
        HomeGuard& operator=(const HomeGuard&) = delete;
    };

    static std::shared_ptr<Home> ThreadHome() {
        static thread_local HomeGuard guard;
        return guard.home;
    }

    // Keeps an object alive for the length of one of its calls: a host event handler that
    // releases it inside the member's wait does not pull it away from under the member.
    struct Hold {
        explicit Hold(Instance& o) : obj(o) { ++obj.refs; }
        ~Hold() { Drop(obj); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Instance& obj;
    };

    static void Destroy(Instance* o) {
        delete o;
        --LiveObjects();
    }

    static std::uint32_t Drop(Instance& o) {
        const std::uint32_t left = --o.refs;
        if (left == 0) Finish(o);
        return left;
    }

    // The last reference is gone: destroy the object here when this is its thread (or its
    // thread has ended), else on its thread.
    static void Finish(Instance& o) {
        const std::shared_ptr<Home> home = o.home;
        {
            std::lock_guard lock(home->mutex);
            if (!home->ended && o.owner != std::this_thread::get_id()) {
                o.pending = true;
                home->pump->Post([home, p = &o] {
                    {
                        std::lock_guard inner(home->mutex);
                        if (home->objects.erase(p) == 0) return;
                    }
                    Destroy(p);
                });
                return;
            }
            home->objects.erase(&o);
        }
        Destroy(&o);
    }

    static Instance& SelfOf(VmObject* self) {
        if (!self || self->vtbl != &objectVtbl_) {
            Raise(errnum::InvalidArgument, std::string("not an object of ") + Lib.progid);
        }
        Instance& o = *reinterpret_cast<Instance*>(self);
        if (o.owner != std::this_thread::get_id()) {
            Raise(errnum::InvalidArgument, "the object belongs to another thread");
        }
        // A new thread may carry an ended thread's identity.
        if (!o.impl) Raise(errnum::InvalidArgument, "the object's thread has ended");
        return o;
    }

    static Instance* NewInstance() {
        auto o = std::make_unique<Instance>();
        o->base.vtbl = &objectVtbl_;
        try {
            o->impl = create_();
        } catch (...) {
            MemberErrors<Obj>::Rethrow();
        }
        o->home = ThreadHome();  // after the object: see HomeGuard
        {
            std::lock_guard lock(o->home->mutex);
            o->home->objects.insert(o.get());
        }
        ++LiveObjects();
        return o.release();
    }

    // -- the object's table -----------------------------------------------------------------
    static std::uint32_t AddRef(VmObject* self) noexcept {
        if (!self || self->vtbl != &objectVtbl_) return 0;
        return ++reinterpret_cast<Instance*>(self)->refs;
    }
    static std::uint32_t Release(VmObject* self) noexcept {
        if (!self || self->vtbl != &objectVtbl_) return 0;
        return Drop(*reinterpret_cast<Instance*>(self));
    }
    static std::int32_t GetDispID(VmObject* self, const char* name, std::int32_t* dispid,
                                  VmError* error) noexcept {
        return Boundary(error, [&] {
            SelfOf(self);
            if (!dispid) Raise(errnum::InvalidArgument, "no place for the dispatch identifier");
            *dispid = DispIdOf(Lib, name);
        });
    }
    static std::int32_t Invoke(VmObject* self, std::int32_t dispid, std::uint16_t kind,
                               VmValue* args, std::uint32_t count, VmValue* result,
                               VmError* error) noexcept {
        const MemberInfo* m = nullptr;
        const std::int32_t r = Boundary(error, [&] {
            SelfOf(self);
            m = &Resolve(Lib, dispid, kind);
        });
        if (r != 0) return r;
        return objectVtbl_.slots[m->slot - 1](self, args, count, result, error);
    }
    static const VmTypeLib* ObjectTypeInfo(VmObject*) noexcept { return &Describe(Lib); }

    // -- the class object's table -----------------------------------------------------------
    static std::int32_t CreateInstance(VmClass*, VmObject** object, VmError* error) noexcept {
        if (object) *object = nullptr;
        return Boundary(error, [&] {
            if (!object) Raise(errnum::InvalidArgument, "no place for the object");
            *object = &NewInstance()->base;
        });
    }
    static std::int32_t AppObject(VmClass*, VmObject** object, VmError* error) noexcept {
        if (object) *object = nullptr;
        return Boundary(error, [&] {
            if (!object) Raise(errnum::InvalidArgument, "no place for the object");
            *object = &ThreadAppObject().base;
            ++ThreadAppObject().refs;
        });
    }
    static Instance& ThreadAppObject() {
        thread_local Instance* app = nullptr;
        if (!app) {
            Instance* created = NewInstance();
            // Made after the object, so that it goes before what the object's creation set up
            // for the thread (its event pump) when the thread ends.
            struct Holder {
                Instance* obj;
                ~Holder() { Drop(*obj); }
            };
            static thread_local Holder holder{created};
            app = created;
        }
        return *app;
    }
    static const VmTypeLib* ClassTypeInfo(VmClass*) noexcept { return &Describe(Lib); }
    static void DoEvents(VmClass*) noexcept {
        try {
            events_.doEvents();
        } catch (...) {
        }
    }
    static void WaitEvents(VmClass*, std::int32_t ms) noexcept {
        try {
            events_.waitEvents(ms);
        } catch (...) {
        }
    }
    static std::int32_t PostEvent(VmClass*, VmEventFn fn, void* user, VmError* error) noexcept {
        return Boundary(error, [&] {
            if (!fn) Raise(errnum::InvalidArgument, "no event function");
            events_.post([fn, user] { fn(user); });
        });
    }

    static inline VmObjectVtbl objectVtbl_{&AddRef,         &Release, &GetDispID, &Invoke,
                                           &ObjectTypeInfo, 0,        nullptr};
    static inline const VmClassVtbl classVtbl_{&CreateInstance, &AppObject,  &ClassTypeInfo,
                                               &DoEvents,       &WaitEvents, &PostEvent};
    static inline VmClass class_{&classVtbl_};
    static inline EditionEvents events_{};
    static inline std::unique_ptr<Obj> (*create_)() = [] { return std::make_unique<Obj>(); };
};

}  // namespace automation
