/*
 * Access to the fields that threads hand to one another: the control and
 * task flags, the meters' states, the reference readings, the link states.
 * Each is read and written whole, with the writer's earlier stores visible
 * to the reader that sees the new value. One writer per field; a reader
 * never sees a torn or stale word.
 */
#ifndef CALBENCH_SHARED_ACCESS_H
#define CALBENCH_SHARED_ACCESS_H

template <typename T> inline T shared_load(const T *p)
{
    T v;
    __atomic_load(p, &v, __ATOMIC_ACQUIRE);
    return v;
}

/* The value converts to the field's type (an enumerator to an int). */
template <typename T> struct shared_value
{
    typedef T type;
};

template <typename T> inline void shared_store(T *p, typename shared_value<T>::type v)
{
    __atomic_store(p, &v, __ATOMIC_RELEASE);
}

#endif
