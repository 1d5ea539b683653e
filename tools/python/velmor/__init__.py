"""The meter communication package from Python (ctypes only, no compiled extension).

velmor.CreateObject("VelmorIF2.Interface") and velmor.AppObject(...) give the meter interface
of either edition through automation; velmor.kolvex is the link library with its records and
exports typed.
"""
# The project's version; CMake refuses to configure when the two differ.
__version__ = "1.2.0"

from .automation import (AppObject, AutomationError, CreateObject, Dispatch, DoEvents,
                         GetTypeInfo, MemberNotFound, Missing, PostEvent, TypeInfo,
                         date_from_automation, date_to_automation)

__all__ = ["__version__", "AppObject", "AutomationError", "CreateObject", "Dispatch", "DoEvents", "GetTypeInfo",
           "MemberNotFound", "Missing", "PostEvent", "TypeInfo", "date_from_automation",
           "date_to_automation"]
