// Entry of the web application.
import { render } from 'preact';
import { App } from './app/App';
import { preloadPage } from './app/Outlet';
import { routes } from './app/routes';
import { startRouter } from './core/router';
import { connectSession, loadSession, refreshRights } from './core/session';
import './styles/app.css';

connectSession();
startRouter(routes);
// Who is signed in is asked now, and the page of the address starts loading beside it.
const session = loadSession();
// The sign-in page answers a failure (with a retry) once it is drawn.
session.catch(() => undefined);
preloadPage();
render(<App session={session} />, document.getElementById('app')!);
// Every page opened asks for the rights of now, so a changed role shows at the next step.
window.addEventListener('hashchange', () => void refreshRights());
