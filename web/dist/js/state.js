// Who is signed in, what the server said about itself, and what the role allows.
// The server enforces every permission; these checks only decide what is offered.

export const session = { status: null, me: null };

export const isAdmin = () => session.me?.role === 'admin';
export const canAct = () => Boolean(session.me) && session.me.role !== 'viewer';
