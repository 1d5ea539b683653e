"""The meter communication package from Python (ctypes only, no compiled extension).

velmor.CreateObject("VelmorIF2.Interface") and velmor.AppObject(...) give the meter interface
of either edition through automation; velmor.kolvex is the link library with its records and
exports typed.
"""
from .automation import (AppObject, AutomationError, CreateObject, Dispatch, DoEvents,
                         GetTypeInfo, MemberNotFound, Missing, PostEvent, TypeInfo,
                         date_from_automation, date_to_automation)

__all__ = ["AppObject", "AutomationError", "CreateObject", "Dispatch", "DoEvents", "GetTypeInfo",
           "MemberNotFound", "Missing", "PostEvent", "TypeInfo", "date_from_automation",
           "date_to_automation"]
