"""`attr(obj, "x"_n)` remembers, per name, what it learned about the classes it met (that the class has
nothing of that name, and where in the instance's dictionary or its attributes kept in place the name was);
`call_method(obj, "m"_n, ...)` remembers what the class holds under the name, to call it with the instance
first. Whatever changes afterwards (the instance's dictionary, the class, the instance's class), a read
answers as `obj.x` in Python does and a call as `obj.m(...)` does."""

import functools
import random
import warnings

import _vorn_runtime_testing as T
import pytest
from pydantic import BaseModel, ConfigDict


def twin_read(o):
    return o.x


def outcome(fn, *args):
    """What the call gave, and the warnings it gave on the way (a class holding a functools.partial
    warns on 3.13 and 3.14, from a native call as from a `def`)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("returned", fn(*args))
        except Exception as e:
            result = ("raised", type(e).__name__, str(e))
    warned = tuple((w.category.__name__, str(w.message)) for w in caught)
    return result + (warned,) if warned else result


# As a `def` calls a method: the interpreter calls what the class holds with the instance first (so a
# builtin method's binding errors name the builtin's own type, where one bound first names the instance's).
def twin_call(o, a):
    return o.m(a)


def twin_call_keyword(o, a, k):
    return o.m(a, k=k)


def assert_same(o):
    assert outcome(T.read_x, o) == outcome(twin_read, o)
    assert outcome(T.call_m, o, 7) == outcome(twin_call, o, 7)
    assert outcome(T.call_m_keyword, o, 7, 8) == outcome(twin_call_keyword, o, 7, 8)


def method(self, a, k=None):
    return ("method", type(self).__name__, a, k)


def raising(self, a, k=None):
    raise ValueError(f"raised with {a}")


def changing(self, a, k=None):
    """A method that takes itself out of its class while it runs."""
    cls = type(self)
    for owner in cls.__mro__:
        if owner.__dict__.get("m") is changing:
            owner.m = method
    return ("changed", a, k)


def other_method(self, a):
    return ("other method", a)


def loose(a, k=None):
    return ("loose", a, k)


class CallableThing:
    """A callable that is no descriptor: a class attribute of it is called without the instance."""

    def __call__(self, a, k=None):
        return ("callable", a, k)


# What a class's `m` can become: any change to the class gives it another version.
METHOD_KINDS = {
    "function": lambda: method,
    "another function": lambda: other_method,
    "staticmethod": lambda: staticmethod(loose),
    "classmethod": lambda: classmethod(lambda cls, a: ("classmethod", cls.__name__, a)),
    "property": lambda: property(lambda self: loose),
    "functools.partial": lambda: functools.partial(loose),
    "callable instance": CallableThing,
    "builtin method of another type": lambda: list.append,
    "not callable": lambda: 5,
    "native function": lambda: T.native_m,
    "raises": lambda: raising,
}


def make_classes():
    """Fresh classes for each test: what a site learned about another test's classes stays there."""

    class Plain:
        m = method

    class PlainToo:
        m = method

    class WithFallback:
        m = method

        def __getattr__(self, name):
            if name in ("x", "m"):
                return loose if name == "m" else ("fallback", name)
            raise AttributeError(name)

    class Slotted:
        __slots__ = ("x",)
        m = method

    class SlottedWithDict:
        __slots__ = ("x", "__dict__")
        m = method

    class SlotBase:
        __slots__ = ()
        m = method

    class DictBySlot(SlotBase):
        __slots__ = ("__dict__",)

    class DictAtOffset(Exception):  # a dictionary at a fixed offset, not one the interpreter manages
        m = method

    class Model(BaseModel):
        model_config = ConfigDict(extra="allow")
        x: int = 0
        y: str = ""

        def m(self, a):
            return ("Model.m", self.x, a)

    class Bare(BaseModel):
        model_config = ConfigDict(extra="allow")

        def m(self, a):
            return ("Bare.m", a)

    class Hooked:  # every attribute read goes through the class's own __getattribute__
        m = method

        def __getattribute__(self, name):
            if name == "m":
                return lambda a, k=None: ("hooked", a, k)
            return object.__getattribute__(self, name)

    class Overriding(Plain):
        def m(self, a, k=None):
            return ("overriding", a, k)

    class WithData:  # a data descriptor under the name wins over the instance's own
        m = property(lambda self: loose)

    class Native:
        m = T.native_m

    class ListLike(list):
        m = list.append

    return [
        Plain,
        PlainToo,
        WithFallback,
        Slotted,
        SlottedWithDict,
        DictBySlot,
        DictAtOffset,
        Model,
        Bare,
        Hooked,
        Overriding,
        WithData,
        Native,
        ListLike,
    ]


class DictSub(dict):
    def __getitem__(self, key):
        return "from __getitem__"


class StrSub(str):
    __hash__ = str.__hash__


KEYS = ["a", "b", "c", "d", "e", "f", "g", "m"]


def apply(rng, o, classes):
    """One random change to `o` or its class; the same change whichever side reads next."""
    cls = type(o)
    op = rng.randrange(17)
    try:
        if op == 0:
            o.x = rng.randrange(100)
        elif op == 1:
            del o.x
        elif op == 2:
            setattr(o, rng.choice(KEYS[:-1]), rng.randrange(100))
        elif op == 3:
            delattr(o, rng.choice(KEYS[:-1]))
        elif op == 4:  # the same entries, another order
            d = o.__dict__
            items = list(d.items())
            rng.shuffle(items)
            d.clear()
            d.update(items)
        elif op == 5:  # a dictionary of its own, replaced
            items = list(o.__dict__.items())
            rng.shuffle(items)
            o.__dict__ = rng.choice([dict, DictSub])(items)
        elif op == 6:  # grows, then shrinks back
            for i in range(rng.randrange(1, 80)):
                setattr(o, f"k{i}", i)
            if rng.random() < 0.5:
                for i in range(rng.randrange(80)):
                    o.__dict__.pop(f"k{i}", None)
        elif op == 7:  # the name as a key that is not the interned name, or not even a str
            o.__dict__["".join(["x"])] = ("not interned", rng.randrange(100))
            if rng.random() < 0.3:
                o.__dict__[StrSub("x")] = "str subclass key"
            if rng.random() < 0.3:
                o.__dict__[1] = "int key"
        elif op == 8:  # the instance's own `m` hides the class's
            o.m = rng.choice([loose, CallableThing(), 3])
        elif op == 9:
            del o.m
        elif op == 10:  # the class gains (or loses) an attribute of the name read
            if rng.random() < 0.5:
                cls.x = rng.choice([("class x",), property(lambda self: "property x")])
            else:
                del cls.x
        elif op == 11:  # the class's method replaced by any kind of attribute
            cls.m = METHOD_KINDS[rng.choice(list(METHOD_KINDS))]()
        elif op == 12:
            del cls.m
        elif op == 13:  # another class of the same layout
            same_layout = [c for c in classes if c is not cls and c.__basicsize__ == cls.__basicsize__]
            if same_layout:
                o.__class__ = rng.choice(same_layout)
        elif op == 14:
            cls.__getattr__ = lambda self, name: ("late fallback", name)
        elif op == 15:  # a subclass's method, or the base's replaced under it
            base = cls.__mro__[1]
            if base in classes and rng.random() < 0.5:
                base.m = METHOD_KINDS[rng.choice(list(METHOD_KINDS))]()
            else:
                cls.m = METHOD_KINDS[rng.choice(list(METHOD_KINDS))]()
        else:
            o.__dict__  # made on demand  # noqa: B018
    except (AttributeError, TypeError, ValueError):
        pass


def instances(classes):
    out = []
    for cls in classes:
        if issubclass(cls, BaseModel):
            out.append(cls(x=1, y="y") if "x" in cls.model_fields else cls(x=1, z=2))
        else:
            o = cls()
            o.x = 1
            out.append(o)
    return out


@pytest.mark.parametrize("seed", range(12))
def test_random_changes_read_and_call_as_python_does(seed):
    rng = random.Random(seed)
    classes = make_classes()
    pool = instances(classes)
    for o in pool:
        assert_same(o)
    for _ in range(400):
        o = rng.choice(pool)
        apply(rng, o, classes)
        assert_same(o)
        assert_same(rng.choice(pool))


def test_a_class_that_gains_the_attribute_after_the_site_learned():
    class C:
        pass

    o = C()
    o.x = "instance"
    for _ in range(3):
        assert T.read_x(o) == "instance"
    C.x = property(lambda self: "property")  # a data descriptor wins over the instance's own
    assert T.read_x(o) == twin_read(o) == "property"
    del C.x
    assert T.read_x(o) == "instance"
    C.__getattribute__ = lambda self, name: ("hook", name)
    assert T.read_x(o) == twin_read(o) == ("hook", "x")


def test_reads_on_many_classes_at_one_site():
    classes = [type(f"C{i}", (), {"m": method}) for i in range(40)]
    pool = []
    for cls in classes:
        o = cls()
        o.x = cls.__name__
        pool.append(o)
    rng = random.Random(0)
    for _ in range(2000):
        o = rng.choice(pool)
        if rng.random() < 0.1:
            setattr(o, rng.choice(KEYS[:-1]), 1)
        assert_same(o)


def fresh():
    class C:
        m = method

    o = C()
    o.x = 1
    return C, o


def shadowed_before_the_first_call(C, o):
    o.m = loose
    yield o
    del o.m
    yield o


def shadowed_after_the_first_call(C, o):
    yield o
    o.m = CallableThing()
    yield o
    o.m = 3
    yield o
    del o.m
    yield o


def another_instance_takes_the_name(C, o):
    yield o
    other = C()
    other.m = loose  # the class's instances now have the name among their keys
    yield other
    yield o
    del other.m
    yield other


def replaced_on_the_class(C, o):
    yield o
    C.m = other_method
    yield o
    C.m = staticmethod(loose)
    yield o
    C.m = classmethod(lambda cls, a, k=None: ("classmethod", cls.__name__, a, k))
    yield o
    del C.m
    yield o


def dictionary_made_on_demand(C, o):
    yield o
    o.__dict__  # noqa: B018
    yield o
    o.__dict__["m"] = loose
    yield o
    o.__dict__ = {}
    yield o


def hook_added_later(C, o):
    yield o
    C.__getattribute__ = lambda self, name: loose if name == "m" else ("hook", name)
    yield o
    del C.__getattribute__
    yield o


def versions_run_out(C, o):
    # A class changed this often gets no version tag any more: what a site learned cannot hold it.
    for i in range(1200):
        C.m = method if i % 2 else other_method
        if i % 100 == 0:
            yield o
    yield o
    o.m = loose
    yield o
    del o.m
    C.m = raising
    yield o


def subclass_overrides(C, o):
    yield o

    class Sub(C):
        def m(self, a, k=None):
            return ("sub", a, k)

    s = Sub()
    yield s
    del Sub.m
    yield s
    C.m = other_method
    yield s


@pytest.mark.parametrize(
    "steps",
    [
        shadowed_before_the_first_call,
        shadowed_after_the_first_call,
        another_instance_takes_the_name,
        replaced_on_the_class,
        dictionary_made_on_demand,
        hook_added_later,
        versions_run_out,
        subclass_overrides,
    ],
)
def test_method_calls_follow_what_getattr_gives(steps):
    C, o = fresh()
    for target in steps(C, o):
        for _ in range(3):  # learned, then as learned
            assert_same(target)


def test_a_method_that_replaces_itself_while_it_runs():
    runs = []
    for call in (T.call_m, twin_call):
        C, o = fresh()
        C.m = changing
        runs.append([outcome(call, o, i) for i in range(3)])
    assert runs[0] == runs[1] and runs[0][0] == ("returned", ("changed", 0, None))


def test_a_dictionary_key_that_replaces_the_method_while_the_instance_is_asked():
    # A key equal in hash to the name makes the lookup compare: its __eq__ drops the class's method
    # (its last reference) and puts another; the call goes to the one the class held, as Python's does.
    class Collide:
        def __init__(self, cls):
            self.cls = cls

        def __hash__(self):
            return hash("m")

        def __eq__(self, other):
            if self.cls is not None:
                self.cls.m = method
                self.cls = None
            return False

    runs = []
    for call in (T.call_m, twin_call):
        C, o = fresh()
        C.m = lambda self, a, k=None: ("first", a, k)
        call(o, 0)  # learned while the instance has no dictionary of its own
        o.__dict__[Collide(C)] = None
        runs.append([outcome(call, o, i) for i in range(3)])
    assert runs[0] == runs[1] and runs[0][0] == ("returned", ("first", 0, None))


def test_a_callable_that_fails_without_an_error_is_reported_as_python_reports_it():
    # (The interpreter's own text depends on how far it specialised the call: SystemError either way.)
    class Faulty(T.NullMethod):
        pass

    o = Faulty()
    text = f"{T.NullMethod.__dict__['m']!r} returned NULL without setting an exception"
    for _ in range(3):
        assert outcome(T.call_m, o, 1) == ("raised", "SystemError", text)
        assert outcome(twin_call, o, 1)[:2] == ("raised", "SystemError")
