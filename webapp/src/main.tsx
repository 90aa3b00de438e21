// Entry of the web application.
import { render } from 'preact';
import { App } from './app/App';
import { routes } from './app/routes';
import { current, startRouter } from './core/router';
import { connectSession, refreshRights } from './core/session';
import './styles/app.css';

connectSession();
startRouter(routes);
// The page of the address starts loading now, beside the question of who is signed in.
void current.value?.def.load().catch(() => undefined);
render(<App />, document.getElementById('app')!);
// Every page opened asks for the rights of now, so a changed role shows at the next step.
window.addEventListener('hashchange', () => void refreshRights());
